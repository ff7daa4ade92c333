#pragma once
// Writing a whole file held in memory (a thumbnail, a preview, an edited picture, the copy
// kept before an edit) to its place in the data folder, so that no reader ever sees it
// half-written. Blocking: call it from blocking work, never from an event loop thread.

#include <cstdint>
#include <filesystem>
#include <span>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// Stores `bytes` at `destination`: sealed in the one-shot envelope bound to the
// destination's clinic-relative path when `file_key` is given, as they are when it is null
// (refused with CryptoError inside a data folder that has a file key: an encrypted vault never
// receives a new file in the clear).
// The content goes to a temporary sibling (flushed), is renamed over the destination with
// retries, and then stale temporary files of the destination's folder are swept. Failures
// are AppErrors ("write file <redacted>: …", "commit file <redacted>: …", CryptoError
// "Encryption failed"); on failure the destination keeps its previous content (or stays
// absent) and no temporary file is left. Two writes to one destination at once do not
// disturb each other; the last commit wins.
void write_stored_bytes(const std::filesystem::path& destination,
                        std::span<const std::uint8_t> bytes, const db::Key32* file_key);

// The same with the vault's key set (its current key seals). Without a key set it first
// refuses (CryptoError) a destination inside a data folder that has a file key: an encrypted
// vault never receives a new file in the clear.
void write_stored_file_bytes(const std::filesystem::path& destination,
                             std::span<const std::uint8_t> bytes, const FileKeySet* keys);

}  // namespace keldrin::storage
