#include "keldrin/core/import/document_reads.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/temp_files.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;

using platform::remove_quietly;

std::string error_text(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return app->message();
  return error.what();
}

}  // namespace

RangeRead read_original_range(const fs::path& stored_path, std::uint64_t first, std::uint64_t last,
                              const storage::FileKeySet* keys) {
  RangeRead out;
  // The operation caps its ranges; the reservation is capped too, so a range that slipped
  // through costs no more memory up front.
  if (last >= first)
    out.bytes.reserve(static_cast<std::size_t>(std::min(last - first + 1, kMaxRangeRead)));
  out.total_length = storage::read_stored_range(stored_path, keys, first, last, out.bytes);
  out.first = first;
  out.last = last;
  return out;
}

std::uint64_t write_original_to_local_file(const fs::path& destination, const fs::path& stored_path,
                                           const storage::FileKeySet* keys) {
  const fs::path part = destination.string() + ".part";
  std::optional<storage::FileSink> sink;
  try {
    sink.emplace(part, storage::FileSink::Mode::CreateOrTruncate);
  } catch (const std::exception& error) {
    throw AppError::io("could not write the file: " + error_text(error));
  }
  std::uint64_t written = 0;
  try {
    written = storage::copy_stored_plaintext(stored_path, keys, *sink);
  } catch (const AppError&) {
    sink.reset();
    remove_quietly(part);
    throw;
  }
  try {
    sink->flush_and_close();
  } catch (const std::exception& error) {
    sink.reset();
    remove_quietly(part);
    throw AppError::io("could not write the file: " + error_text(error));
  }
  try {
    storage::rename_with_retry(part, destination);
  } catch (const std::exception& error) {
    remove_quietly(part);
    throw AppError::io("could not write the file: " + error_text(error));
  }
  return written;
}

VolumeSpace read_data_volume_space(const fs::path& data_folder) {
  struct statvfs info {};
  if (::statvfs(data_folder.c_str(), &info) != 0) {
    throw AppError::io("read free space on the data volume: " + platform::OsError(errno).message());
  }
  return {static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
          static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

}  // namespace keldrin::import
