#pragma once
// The streaming side of the file store: a stored file's plaintext size without decrypting
// it, its plaintext delivered into any sink one chunk at a time, exact payload moves between
// a source and a sink or a digest, and the HTTP Range header. Bulk data moves in pieces of at
// most 4 MiB, so a copy never holds more than one piece (or one 16 MiB chunk) in memory.
// Blocking file work; no shared state; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// The largest piece of bulk data held at once.
inline constexpr std::size_t kBulkPiece = 4'194'304;

// The plaintext byte count from the file's length and header; decrypts nothing. Without a
// key set, the length. Throws IoError "inspect file: …"/"read file: …", CryptoError
// kDecryptionFailed for a length or header no valid envelope has.
std::uint64_t stored_plaintext_size(const std::filesystem::path& path, const FileKeySet* keys);

// The same, but a version 3 file's size is authenticated by decrypting its final chunk.
std::uint64_t verified_plaintext_size(const std::filesystem::path& path, const FileKeySet* keys);

// Writes the file's plaintext into `sink` and answers the count. Version 3 goes chunk by
// chunk; versions 1 and 2 and plain bytes through read_stored_file. Without a key set the raw
// bytes are copied in pieces, except that an enveloped file is refused (CryptoError
// kDecryptionFailed): without its key an envelope is ciphertext, never the document.
// Sink failures: IoError "write decrypted stream: …" (envelopes) or "write payload: …".
std::uint64_t copy_stored_plaintext(const std::filesystem::path& path, const FileKeySet* keys,
                                    ByteSink& sink);

// Moves exactly n bytes from `source` into `sink` / into the digest. ValidationError "the
// file is truncated mid-blob" when the source ends early; IoError "read payload: …",
// "write payload: …".
void copy_exact_payload(ByteSource& source, ByteSink& sink, std::uint64_t n);
void hash_exact_payload(ByteSource& source, Sha256Sink& digest, std::uint64_t n);

// One inclusive byte range (start, end) with start <= end < length from an HTTP Range header,
// or nullopt for anything malformed or unsatisfiable (never an error).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view header,
                                                                        std::uint64_t length);

}  // namespace keldrin::storage
