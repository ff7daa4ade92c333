#pragma once
// The stored-file envelope "KDEF" as far as whole in-memory files need it: the context a
// stored file is bound to (its clinic-relative path) and the one-shot sealed form
// (version 2). Safe on any thread.
//
// One-shot layout (fixed; files are stored on disk):
//   bytes 0..3    magic "KDEF"
//   bytes 4..5    version, unsigned 16-bit little-endian: 2
//   bytes 6..17   nonce, 12 fresh random bytes per write
//   then          AES-256-GCM ciphertext, as long as the plaintext
//   last 16       GCM tag
// Associated data: the clinic-relative path as UTF-8, so a file copied into another
// patient's folder, or renamed, no longer opens.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::storage {

inline constexpr std::string_view kEnvelopeMagic = "KDEF";
inline constexpr std::uint16_t kOneShotEnvelopeVersion = 2;
inline constexpr std::size_t kOneShotNonceSize = 12;
inline constexpr std::size_t kEnvelopeTagSize = 16;
// Magic, version, nonce and tag: what the one-shot envelope adds to the plaintext.
inline constexpr std::size_t kOneShotEnvelopeOverhead = 4 + 2 + kOneShotNonceSize + kEnvelopeTagSize;

// The context of a stored file: the components after the last one named "patients",
// "library" or "templates", joined with "/"; the file name alone when there is no such
// component or it is the last one; "" for a path without components. Root, ".", ".." and
// components that are not valid UTF-8 are left out, so the context stays the same wherever
// the data folder lies. Never fails.
std::string clinic_relative_path(const std::filesystem::path& path);

// Seals `bytes` into the one-shot envelope under `file_key`, bound to `context`. Throws
// AppError::crypto("Encryption failed") when the cipher refuses.
std::vector<std::uint8_t> seal_whole_file(const db::Key32& file_key, std::span<const std::uint8_t> bytes,
                                          std::string_view context);

}  // namespace keldrin::storage
