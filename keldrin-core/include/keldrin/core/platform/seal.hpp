#pragma once
// Sealing of small secrets to the current user: the role DPAPI plays on Windows.
//
// Master key: the file "seal.key" in seal_key_dir(), exactly 32 random bytes, mode 0600.
// It is made once, by the first seal() that finds none (staged under a unique name, then
// published with rename_no_replace, so racing threads or processes end with one key), and is
// never replaced: a key file of another size, or one that cannot be read, is an error and
// never a reason to make a new key, since that would orphan every blob sealed before.
//
// Blob layout (fixed; blobs are stored on disk):
//   byte 0        format version, 0x01
//   bytes 1..12   random nonce
//   then          AES-256-GCM ciphertext, as long as the plaintext
//   last 16       GCM tag
// Associated data: the ASCII bytes "keldrin-seal-v1", one zero byte, then the label, so a
// blob opens only under the label (the per-purpose "entropy") it was sealed with.
//
// Safe to call from any thread and from several processes at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace keldrin::platform {

// $KELDRIN_SEAL_DIR when set and non-empty, else config_dir().
std::filesystem::path seal_key_dir();

// Seals `plaintext`. Creates the master key when there is none. Throws AppError::crypto
// when the plaintext is empty (its blob could never be opened), the master key is unusable
// (wrong size, unreadable, cannot be created) or the cipher fails.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, std::string_view label);

// Opens a blob made by seal() under the same label and master key. nullopt on any failure
// to open: no or unusable master key (it is never created here), another user's key,
// another label, an empty, short, damaged or unknown-version blob, and a blob whose
// plaintext is empty: an empty result is never a success.
std::optional<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob,
                                                std::string_view label);

}  // namespace keldrin::platform
