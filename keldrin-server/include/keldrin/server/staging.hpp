#pragma once
// Files that clients send inside JSON requests (base64 text) are written to a private staging
// folder under the data folder's ".upload-tmp", with fixed limits, so the service's import
// reads them from disk; a refused upload leaves nothing behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/api/upload_records.hpp"

namespace keldrin::records {
struct StagedUploadItem;
}

namespace keldrin::server {

inline constexpr std::size_t kMaxUploadFiles = 200;
inline constexpr std::uint64_t kMaxUploadBytes = 268'435'456;

// The element of the upload bodies' `files` lists, as the host interface reads it.
using UploadFile = api::UploadFile;

struct StagedUpload {
  std::filesystem::path folder;              // .upload-tmp/kd-upload-<uuid>
  std::vector<std::filesystem::path> files;  // in request order: <folder>/<i>/<cleaned name>
};

// Throws ValidationError ("too many files in one upload (max 200)", "invalid upload
// filename", "invalid base64 in upload", "upload exceeds the 268435456-byte limit") or
// IoError; on any failure the staging folder is removed whole.
StagedUpload stage_upload_files(const std::filesystem::path& data_folder,
                                const std::vector<UploadFile>& files);

// The upload import's items of a successful staging, paired by position with the request's
// files: each staged file under its cleaned name ("unknown" when the path has none), with the
// request's modification time when it is a date the import can hold (0 up to the last
// millisecond of the year 9999), and no digest or recovered staging.
std::vector<records::StagedUploadItem> staged_import_items(const StagedUpload& staged,
                                                           const std::vector<UploadFile>& files);

// One base64 field of at most `limit` decoded bytes; the length is checked before decoding
// too, so an oversized text is never decoded. Throws ValidationError naming `label`.
std::vector<std::uint8_t> decode_base64_content(std::string_view text, std::uint64_t limit,
                                                std::string_view label);

// The media type of a file name's extension (ASCII case ignored); application/octet-stream
// for any other.
std::string_view mime_type_for_file(std::string_view name);

// Removes what an interrupted host left in ".upload-tmp", keeping "jobs" and "sessions".
void purge_upload_staging(const std::filesystem::path& data_folder);

}  // namespace keldrin::server
