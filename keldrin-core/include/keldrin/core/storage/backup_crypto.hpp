#pragma once
// The three cryptographic routines of portable backups: sealing a byte string with
// AES-256-GCM under a fresh random nonce, opening such a string, and deriving the 32-byte
// backup key from a passphrase with Argon2id. Pure apart from the random source; safe on
// any thread.
//
// Sealed string: 12-byte nonce, ciphertext (as long as the plaintext), 16-byte tag. The
// associated data is the caller's and is not stored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace keldrin::storage {

inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
// What sealing adds to a plaintext.
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;

using BackupKey = std::array<std::uint8_t, 32>;

// Throws CryptoError "Encryption failed: …" when the cipher refuses.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, const BackupKey& key,
                               std::span<const std::uint8_t> associated_data);

// Throws CryptoError "Encrypted data too short" for 11 bytes or fewer, and
// "Decryption failed -- wrong key or corrupted data" for every failed authentication.
std::vector<std::uint8_t> open_sealed(std::span<const std::uint8_t> sealed, const BackupKey& key,
                                      std::span<const std::uint8_t> associated_data);

// Argon2id (v0x13, 19,456 KiB, 2 passes, 1 lane, 32 bytes) over the passphrase exactly as
// given and, as salt, the unpadded standard Base64 text of `salt_text`'s bytes. Backups pass
// the lower-case hexadecimal text of their 16 random salt bytes, so Argon2 sees a 43-byte
// salt; every existing backup depends on this chain, so none of it may change.
// Throws CryptoError "Encryption salt must not be empty", "Invalid salt: …" (Base64 text
// above 64 characters) or "Key derivation failed: …".
BackupKey derive_backup_key(std::string_view passphrase, std::string_view salt_text);

}  // namespace keldrin::storage
