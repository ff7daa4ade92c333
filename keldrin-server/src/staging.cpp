#include "keldrin/server/staging.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

StagedUpload stage_upload_files(const fs::path& data_folder, const std::vector<UploadFile>& files) {
  StagedUpload staged;
  staged.folder = data_folder / ".upload-tmp" / ("kd-upload-" + util::new_uuid_v4());
  try {
    if (files.size() > kMaxUploadFiles) {
      throw AppError::validation("too many files in one upload (max " +
                                 std::to_string(kMaxUploadFiles) + ")");
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string name = util::sanitize_file_name_255(files[i].filename);
      if (util::has_path_separator_chars(name)) {
        throw AppError::validation("invalid upload filename");
      }
      auto bytes = util::base64_decode(files[i].content_b64);
      if (!bytes) throw AppError::validation("invalid base64 in upload");
      total += bytes->size();
      if (total > kMaxUploadBytes) {
        throw AppError::validation("upload exceeds the " + std::to_string(kMaxUploadBytes) +
                                   "-byte limit");
      }
      const fs::path dir = staged.folder / std::to_string(i);
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) throw AppError::io(ec.message());
      platform::write_file_atomic(dir / name, *bytes);
      staged.files.push_back(dir / name);
    }
  } catch (...) {
    platform::remove_tree_no_follow(staged.folder);
    throw;
  }
  return staged;
}

std::vector<std::uint8_t> decode_base64_content(std::string_view text, std::uint64_t limit,
                                                std::string_view label) {
  const std::string too_large = "the " + std::string(label) + " is too large";
  if (text.size() > 4 * (limit / 3) + 8) throw AppError::validation(too_large);
  auto bytes = util::base64_decode(text);
  if (!bytes) throw AppError::validation("could not decode the " + std::string(label));
  if (bytes->size() > limit) throw AppError::validation(too_large);
  return std::move(*bytes);
}

std::string_view mime_type_for_file(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
  }};
  const auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = lower_ascii(name.substr(dot + 1));
  for (const auto& [key, type] : kTypes) {
    if (!key.empty() && key == extension) return type;
  }
  return "application/octet-stream";
}

void purge_upload_staging(const fs::path& data_folder) {
  std::error_code ec;
  fs::directory_iterator it(data_folder / ".upload-tmp", ec);
  if (ec) return;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    // Job staging and resumable upload sessions have owners of their own.
    if (name == "jobs" || name == "sessions") continue;
    try {
      platform::remove_tree_no_follow(entry.path());
    } catch (const std::exception&) {
      spdlog::warn("failed to purge upload staging directory");
    }
  }
}

}  // namespace keldrin::server
