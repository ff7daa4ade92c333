#include "keldrin/server/staging.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/jobs/upload_session.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/lowercased_names.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "keldrin/server/background_loops.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& staging_log() {
  static const auto log = util::get_logger("keldrin_server::staging");
  return log;
}

constexpr std::string_view kChunkedUploadRefused =
    "a streamed upload must declare Content-Length; chunked transfer coding is not accepted";
constexpr std::string_view kNoContentLength = "a streamed upload must declare Content-Length";
constexpr std::string_view kBadContentLength = "Content-Length must be a byte count";

// What an HTTP header value may hold to be read as text: a tab or a byte from 0x20 to 0x7E.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ascii_lowercase(a) == util::ascii_lowercase(b);
}

Response length_required(std::string_view message) {
  Response response = app_error_into_response(AppError::validation(std::string(message)));
  response.status = 411;
  return response;
}

// The error's kind in the CamelCase of the io kinds ("ResourceBusy", "PermissionDenied").
std::string io_kind_of(const std::exception& error) {
  if (const auto* os = dynamic_cast<const platform::OsError*>(&error)) {
    return std::string(jobs::io_error_kind_name(os->code()));
  }
  return "Other";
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
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"},
  }};
  // A name without a dot is its own extension: a file stored as "png" is served as one.
  const auto dot = name.rfind('.');
  const std::string extension =
      util::ascii_lowercase(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const auto& [key, type] : kTypes) {
    if (key == extension) return type;
  }
  return "application/octet-stream";
}

void purge_upload_staging(const fs::path& data_folder) {
  std::error_code ec;
  fs::directory_iterator it(data_folder / ".upload-tmp", ec);
  if (ec) return;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    // Job staging belongs to its job rows.
    if (name == "jobs") continue;
    if (name == "sessions") {
      // A resumable upload outlives a host restart until its own time runs out.
      remove_expired_upload_sessions_now(data_folder);
      continue;
    }
    try {
      platform::remove_tree_no_follow(entry.path());
    } catch (const std::exception& error) {
      staging_log()->warn("failed to purge upload staging directory error_kind={}",
                          io_kind_of(error));
    }
  }
}

service::RemovalOutcome purge_staging_dir(const fs::path& folder) {
  return service::remove_with_retries([&folder] { platform::remove_tree_no_follow(folder); });
}

StagingDir::StagingDir(fs::path folder) : folder_(std::move(folder)) {}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : folder_(std::move(other.folder_)),
      staged_entries_(std::move(other.staged_entries_)),
      purge_audit_(std::move(other.purge_audit_)) {
  other.owns_ = false;
}

StagingDir::~StagingDir() {
  if (!owns_) return;
  try {
    staged_entries_.clear();
    try {
      platform::remove_tree_no_follow(folder_);
      return;
    } catch (const std::exception&) {
      // Held open for a moment, perhaps: the purge below retries.
    }
    // Handlers run on the worker pool, which may block: the purge runs in place.
    const service::RemovalOutcome outcome = purge_staging_dir(folder_);
    if (outcome.removed) return;
    staging_log()->warn(
        "a staging directory under .upload-tmp survived {} purge attempts (io kind: {}); it may "
        "hold DECRYPTED patient files until the next host boot sweeps that root",
        kStagingPurgeAttempts, outcome.last_error_kind);
    if (!purge_audit_ || !purge_audit_->pool) return;
    audit::NewAuditEntry entry{
        .action = "export",
        .entity_type = "patient",
        .user_id = purge_audit_->user_id,
        .username = purge_audit_->username,
        .entity_id = purge_audit_->patient_id,
        .patient_id = purge_audit_->patient_id,
        .details = "PURGE-FAILED: staged .kdx not purged after " +
                   std::to_string(kStagingPurgeAttempts) +
                   " attempts (io kind: " + outcome.last_error_kind +
                   "); a decrypted bundle may remain under .upload-tmp until the next host boot",
    };
    // The route's answer never waits for the database; the row is written beside it.
    std::thread([pool = purge_audit_->pool, entry = std::move(entry)] {
      try {
        audit::log_action(*pool, entry);
      } catch (const std::exception&) {
        // The warning above already tells the operator; the append logged its own failure.
      }
    }).detach();
  } catch (const std::exception&) {
    // A destructor never throws; the next host start clears the staging root.
  }
}

StagingDir new_export_staging_dir(const fs::path& data_folder) {
  return StagingDir(data_folder / ".upload-tmp" / ("kd-export-" + util::new_uuid_v4()));
}

void check_stream_content_type(const Request& request) {
  const auto value = request.header("content-type");
  if (!value || !visible_ascii(*value) ||
      !equals_ascii_nocase(util::trim_white_space(*value), "application/octet-stream")) {
    throw AppError::validation("a streamed upload must use Content-Type: application/octet-stream");
  }
}

std::variant<std::uint64_t, Response> check_stream_length(const Request& request) {
  if (const auto coding = request.header("transfer-encoding")) {
    if (!visible_ascii(*coding) || !equals_ascii_nocase(*coding, "identity")) {
      return length_required(kChunkedUploadRefused);
    }
  }
  const auto declared = request.header("content-length");
  if (!declared) return length_required(kNoContentLength);
  if (!visible_ascii(*declared)) return length_required(kBadContentLength);
  std::string_view digits = util::trim_white_space(*declared);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return length_required(kBadContentLength);
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return length_required(kBadContentLength);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return length_required(kBadContentLength);
    length = length * 10 + digit;
  }
  return length;
}

std::string format_export_detail(std::uint64_t bytes, std::uint64_t document_count,
                                 bool to_client) {
  std::string detail = "exported " + std::to_string(bytes) + " bytes (.kdx, " +
                       std::to_string(document_count) + " selected document(s))";
  if (to_client) detail += " to a networked client";
  return detail;
}

}  // namespace keldrin::server
