#include "keldrin/core/storage/encrypted_write.hpp"

#include <unistd.h>

#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/temp_files.hpp"

namespace keldrin::storage {

std::future<void> write_encrypted_file(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes,
                                       const FileKeySet* keys) {
  std::promise<void> promise;
  std::future<void> result = promise.get_future();
  std::vector<std::uint8_t> encoded;
  try {
    if (keys == nullptr) refuse_clear_write_in_encrypted_vault(path);
    encoded = encode_for_storage(bytes, keys, path);
  } catch (...) {
    promise.set_exception(std::current_exception());
    return result;
  }
  // One blocking worker per write: the file steps and the rename retries (up to ~200 ms of
  // pauses) must not hold an event-loop thread.
  std::thread([promise = std::move(promise), encoded = std::move(encoded), path]() mutable {
    try {
      const std::filesystem::path temp = write_temp_sibling(path, encoded);
      commit_with_retry(temp, path);
    } catch (...) {
      promise.set_exception(std::current_exception());
      return;
    }
    promise.set_value();
    // Housekeeping after the answer: the writer does not wait for it.
    if (const auto folder = path.parent_path(); !folder.empty()) sweep_stale_temp_files(folder);
  }).detach();
  return result;
}

}  // namespace keldrin::storage
