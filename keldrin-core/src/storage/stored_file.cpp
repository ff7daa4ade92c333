#include "keldrin/core/storage/stored_file.hpp"

#include <vector>

#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/temp_files.hpp"

namespace keldrin::storage {

void write_stored_bytes(const std::filesystem::path& destination,
                        std::span<const std::uint8_t> bytes, const db::Key32* file_key) {
  std::vector<std::uint8_t> sealed;
  std::span<const std::uint8_t> content = bytes;
  if (file_key == nullptr) refuse_clear_write_in_encrypted_vault(destination);
  if (file_key != nullptr) {
    sealed = seal_whole_file(*file_key, bytes, clinic_relative_path(destination));
    content = sealed;
  }
  const std::filesystem::path temp = write_temp_sibling(destination, content);
  commit_with_retry(temp, destination);
  if (const std::filesystem::path folder = destination.parent_path(); !folder.empty()) {
    sweep_stale_temp_files(folder);
  }
}

void write_stored_file_bytes(const std::filesystem::path& destination,
                             std::span<const std::uint8_t> bytes, const FileKeySet* keys) {
  write_stored_bytes(destination, bytes, keys == nullptr ? nullptr : &keys->current);
}

}  // namespace keldrin::storage
