#include "keldrin/core/storage/bulk_export.hpp"

#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::bulk_export");
  return log;
}

}  // namespace

fs::path export_temp_path(const fs::path& destination) {
  std::string name = destination.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) name = "document";
  return destination.parent_path() / ("." + name + ".export-tmp-" + util::new_uuid_v4());
}

void remove_failed_export_temp(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger()->error("bulk export: could not delete a failed plaintext temp file: {} path={}",
                    platform::os_error_text(errno), util::Redacted{});
  }
}

void export_stored_document_file(const fs::path& source, const FileKeySet* keys,
                                 const fs::path& destination, std::uint64_t expected_size,
                                 const std::optional<std::optional<std::string>>& file_system) {
  if (file_system) {
    check_file_size_for_file_system(*file_system, expected_size);
  } else {
    check_destination_file_size_limit(destination, expected_size);
  }
  const fs::path temp = export_temp_path(destination);
  std::unique_ptr<FileSink> file;
  try {
    file = std::make_unique<FileSink>(temp, FileSink::Mode::CreateNew);
  } catch (const AppError& error) {
    throw AppError::io("write export file: " + error.message());
  }
  try {
    BufferedSink buffered(*file);
    const std::uint64_t copied = copy_stored_plaintext(source, keys, buffered);
    try {
      buffered.flush();
      file->flush_and_close();
    } catch (const AppError& error) {
      throw AppError::io("write export file: " + error.message());
    }
    if (copied != expected_size)
      throw AppError::validation("a document changed while it was being exported");
  } catch (...) {
    file.reset();
    remove_failed_export_temp(temp);
    throw;
  }
  try {
    platform::rename_no_replace(temp, destination);
  } catch (const AppError& error) {
    remove_failed_export_temp(temp);
    throw AppError::io("publish export file: " + error.message());
  }
}

}  // namespace keldrin::storage
