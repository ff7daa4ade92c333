#pragma once
// Puts files into the store as version 3 envelopes (see file_envelope.hpp), one chunk in
// memory whatever the file's size. The envelope goes to a temporary sibling, is flushed and is
// renamed over the destination: the destination keeps its old content or receives the whole
// new file, never a part. Blocking: run on a blocking worker, never on an event-loop thread.
// Takes no lock; concurrent writers of one destination use different temporary names and the
// last rename wins.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// Seals exactly `expected_length` bytes of `source` into a version 3 envelope at
// `destination` under the key set's current key, bound to the destination's clinic-relative
// path. The source is read at most one byte beyond the expected length; a source that ends
// early or goes on is refused ("the source file changed while it was being imported, …").
// Errors (AppError): ValidationError "the chunk length is outside the envelope's bounds"
// (before anything touches the disk); IoError "write file <redacted>: …", "read source file:
// …", "commit file <redacted>: …"; CryptoError "Encryption failed", "Cipher init failed: …",
// the counter-wrap refusal. On failure no temporary file is left and the destination is as it
// was.
void encrypt_and_commit_file(const std::filesystem::path& destination, ByteSource& source,
                             std::uint64_t expected_length, const FileKeySet& keys,
                             std::uint32_t chunk_size);

// The first half of encrypt_and_commit_file: the sealed, flushed temporary sibling of
// `destination` (created exclusively), for a caller that checks something before it commits
// (commit_temp_file) or removes it. Same errors; on failure no temporary file is left.
std::filesystem::path encrypt_to_temp_sibling(const std::filesystem::path& destination,
                                              ByteSource& source, std::uint64_t expected_length,
                                              const FileKeySet& keys, std::uint32_t chunk_size);

// The same over a buffer; `position` advances as bytes are taken.
void encrypt_and_commit_bytes(const std::filesystem::path& destination,
                              std::span<const std::uint8_t> bytes, std::size_t& position,
                              const FileKeySet& keys, std::uint32_t chunk_size);

// The refusals shared with the verified blob import.
AppError source_changed_error();
AppError counter_wrap_error();
AppError read_source_error(std::string_view error_text);
AppError write_file_error(std::string_view action, std::string_view error_text);

// Refuses (CryptoError) to store a file in the clear inside a data folder that has a file
// key (a `secure/file-key.bin` in one of the destination's ancestors): a caller that lost
// its key set must not quietly write plaintext into an encrypted vault.
void refuse_clear_write_in_encrypted_vault(const std::filesystem::path& destination);

}  // namespace keldrin::storage
