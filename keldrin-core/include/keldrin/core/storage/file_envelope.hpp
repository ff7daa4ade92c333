#pragma once
// The stored-file envelope "KDEF": the key set, the context a stored file is bound to (its
// clinic-relative path), the byte layouts and the whole-buffer encode and decode. Safe on
// any thread. Every layout here is fixed: stored files on disk depend on it.
//
// Version prefix (every enveloped file): "KDEF", then the version as u16 little-endian.
//
// One-shot, versions 1 and 2:
//   bytes 0..5    magic and version
//   bytes 6..17   nonce, 12 fresh random bytes per write
//   then          AES-256-GCM ciphertext, as long as the plaintext
//   last 16       GCM tag
// Version 1 has no associated data (read only; nothing writes it), version 2 the
// clinic-relative path as UTF-8, so a file copied into another patient's folder, or
// renamed, no longer opens.
//
// Chunked, version 3:
//   bytes 0..5    magic and version
//   bytes 6..9    chunk size, u32 little-endian, 65,536..16,777,216
//   bytes 10..16  nonce prefix, 7 fresh random bytes per file
//   then          the chunks: ciphertext (chunk size bytes, the last 0..chunk size) + tag
// Nonce of chunk i: prefix, i as u32 big-endian, final flag (1 for the last chunk).
// Associated data: "KDEFv3" + chunk size (u32 LE) for inner chunks; "KDEFv3-final" + chunk
// size (u32 LE) + total plaintext length (u64 LE) for the last; then the context. The final
// chunk thus authenticates the file's length: a file cut at a chunk boundary fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::storage {

inline constexpr std::string_view kEnvelopeMagic = "KDEF";
inline constexpr std::uint16_t kLegacyEnvelopeVersion = 1;
inline constexpr std::uint16_t kOneShotEnvelopeVersion = 2;
inline constexpr std::uint16_t kChunkedEnvelopeVersion = 3;
inline constexpr std::size_t kEnvelopePrefixSize = 6;
inline constexpr std::size_t kOneShotNonceSize = 12;
inline constexpr std::size_t kEnvelopeTagSize = 16;
// Magic, version, nonce and tag: what the one-shot envelope adds to the plaintext.
inline constexpr std::size_t kOneShotEnvelopeOverhead =
    4 + 2 + kOneShotNonceSize + kEnvelopeTagSize;

inline constexpr std::size_t kChunkedHeaderSize = 17;
inline constexpr std::size_t kChunkNoncePrefixSize = 7;
// Bounds of a version 3 chunk: at least 64 KiB keeps the per-chunk tag overhead small, at
// most 16 MiB bounds what a reader holds in memory.
inline constexpr std::uint32_t kMinChunkSize = 65'536;
inline constexpr std::uint32_t kMaxChunkSize = 16'777'216;
// Chunk sizes the store writes: imports stream in 4 MiB chunks, small in-memory videos in 1 MiB.
inline constexpr std::uint32_t kImportChunkSize = 4'194'304;
inline constexpr std::uint32_t kInMemoryVideoChunkSize = 1'048'576;
// Files without an envelope are served as plaintext only up to this size; anything larger was
// written by the streaming writer and must carry an envelope.
inline constexpr std::uint64_t kPlaintextPassthroughLimit = 268'435'456;
// The 32-bit chunk counter in the nonce: a file has at most 2^32 chunks.
inline constexpr std::uint64_t kMaxChunkCount = std::uint64_t{1} << 32;

// Every fault of an envelope, a wrong or missing key included: readers never tell them apart.
inline constexpr std::string_view kDecryptionFailed =
    "Decryption failed -- wrong key or corrupted data";

// The vault's file keys, lent read-only to every stored-file operation by whoever opened the
// vault. An operation given none works in plaintext.
struct FileKeySet {
  db::Key32 current;                  // every envelope is written with it; reads try it first
  std::optional<db::Key32> previous;  // an earlier key whose files may remain after a key change
  bool envelope_required = false;     // the at-rest migration is complete: every file is sealed
};

// The context of a stored file: the components after the last one named "patients",
// "library" or "templates", joined with "/"; the file name alone when there is no such
// component or it is the last one; "" for a path without components. Root, ".", ".." and
// components that are not valid UTF-8 are left out, so the context stays the same wherever
// the data folder lies. Never fails.
std::string clinic_relative_path(const std::filesystem::path& path);

// The associated data of one version 3 chunk; `total` is ignored for an inner chunk.
std::vector<std::uint8_t> build_chunk_header(std::uint32_t chunk_size, bool final,
                                             std::uint64_t total, std::string_view context);

// 0 (no envelope), 1, 2 or 3 by the first six bytes; fewer than six bytes give 0.
std::uint16_t detect_envelope_version_in(std::span<const std::uint8_t> bytes) noexcept;

// Seals `bytes` into the version 2 envelope under `file_key`, bound to `context`. Throws
// AppError::crypto("Encryption failed") when the cipher refuses.
std::vector<std::uint8_t> seal_whole_file(const db::Key32& file_key,
                                          std::span<const std::uint8_t> bytes,
                                          std::string_view context);
// The same under the key set's current key.
std::vector<std::uint8_t> seal_one_shot_envelope(const FileKeySet& keys,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::string_view context);

// The bytes to store at `destination`: a version 2 envelope with a key set, a copy of the
// plaintext without one.
std::vector<std::uint8_t> encode_for_storage(std::span<const std::uint8_t> plaintext,
                                             const FileKeySet* keys,
                                             const std::filesystem::path& destination);

// The plaintext of a whole stored file read into memory (`path` gives the context).
// Without a key set: the bytes as they are, unless they carry an envelope, which is refused
// with kDecryptionFailed (a missing key must never serve ciphertext as a document).
// With one: versions 1 and 2 opened under the current key, then the previous one; version 3
// refused (it is read with the chunk readers); no envelope refused under envelope_required or
// above kPlaintextPassthroughLimit, else passed through. All refusals are CryptoError.
std::vector<std::uint8_t> decode_stored_bytes(std::vector<std::uint8_t> bytes,
                                              const FileKeySet* keys,
                                              const std::filesystem::path& path);

}  // namespace keldrin::storage
