#pragma once
// Storing a whole in-memory buffer as a stored file from asynchronous code. The buffer is
// encoded on the calling thread (a version 2 envelope with file keys, the bytes as they are
// without); every blocking step (create, write, flush, the rename with its retries, the
// clean-up) runs on a blocking worker, never on the caller's event-loop thread. A failed write
// leaves the destination as it was and removes its temporary file.

#include <cstdint>
#include <filesystem>
#include <future>
#include <span>

#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// Completes with nothing or an AppError:
//  - the encoder's error unchanged (nothing written);
//  - without keys inside a data folder that has a file key: the clear-write refusal;
//  - IoError "write file <redacted>: <error>" (create/write/flush; a missing folder included);
//  - IoError "commit file <redacted>: <last error>" after 11 rename attempts.
// `bytes` is copied (encoded) before the call returns. After success the stale temporary
// files of the destination's folder are swept in the background; the result does not wait.
std::future<void> write_encrypted_file(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes, const FileKeySet* keys);

}  // namespace keldrin::storage
