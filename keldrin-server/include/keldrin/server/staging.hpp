#pragma once
// Files that clients send inside JSON requests (base64 text) are written to a private staging
// folder under the data folder's ".upload-tmp", with fixed limits, so the service's import
// reads them from disk; a refused upload leaves nothing behind. Exports stage their decrypted
// patient files there too, under a guard that removes the folder however the route ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/api/upload_records.hpp"
#include "keldrin/core/service/removal_retries.hpp"
#include "keldrin/server/http.hpp"

namespace keldrin::db {
class Pool;
}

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

// Removes what an interrupted host left in ".upload-tmp": "jobs" stays (its job rows own
// it), "sessions" keeps the resumable uploads that have not expired yet, everything else
// goes. A failure is logged and the clean-up goes on with the next entry.
void purge_upload_staging(const std::filesystem::path& data_folder);

// Removal attempts of a staging folder that survived its first removal, 200 ms apart.
inline constexpr int kStagingPurgeAttempts = service::kRemovalAttempts;

// Removes the folder and everything in it, retrying kStagingPurgeAttempts times; a folder
// that is already gone counts as removed. Blocks up to about a second.
service::RemovalOutcome purge_staging_dir(const std::filesystem::path& folder);

// Who to name in the audit trail when a staging folder holding a decrypted patient file
// cannot be removed.
struct StagingPurgeAudit {
  std::string user_id;
  std::string username;
  std::string patient_id;
  std::shared_ptr<db::Pool> pool;
};

// A staging folder under ".upload-tmp", owned by the route that made it and moved along with
// its work. Going away removes the folder whatever happened (sent, refused, abandoned): one
// removal, then purge_staging_dir. A folder that survives that is reported by a warning and,
// with an audit context, by a "PURGE-FAILED" export row, since it may still hold decrypted
// patient data until the next host start clears the root. Never throws. Not shared between
// threads.
class StagingDir {
 public:
  explicit StagingDir(std::filesystem::path folder);
  ~StagingDir();
  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::filesystem::path& path() const noexcept { return folder_; }
  // The staged files, for the route's own use.
  std::vector<std::string>& staged_entries() noexcept { return staged_entries_; }
  void set_purge_audit(StagingPurgeAudit audit) { purge_audit_ = std::move(audit); }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> staged_entries_;
  std::optional<StagingPurgeAudit> purge_audit_;
  bool owns_ = true;
};

// <data folder>/.upload-tmp/kd-export-<new UUID>, without an audit context; nothing is created
// on disk.
StagingDir new_export_staging_dir(const std::filesystem::path& data_folder);
// <data folder>/.upload-tmp/kd-upload-<new UUID>, for a streamed upload's body; nothing is
// created on disk.
StagingDir new_upload_staging_dir(const std::filesystem::path& data_folder);

// What a StagingDir without an audit context runs when it goes away, for a folder held by
// path (the folder of stage_upload_files once its import has returned). Never throws.
void clean_upload_staging_dir(const std::filesystem::path& folder) noexcept;

// A streamed upload's body is raw bytes: ValidationError "a streamed upload must use
// Content-Type: application/octet-stream" (400) unless the content-type says so (surrounding
// white space and ASCII case ignored).
void check_stream_content_type(const Request& request);

// The declared length of a streamed upload, or the 411 answer to send (the error answer's JSON
// body with status 411): a transfer-encoding other than "identity", a missing content-length,
// or one that is not a 64-bit decimal byte count (one leading "+" allowed).
std::variant<std::uint64_t, Response> check_stream_length(const Request& request);

// The details of a patient-file export's audit row: "exported <bytes> bytes (.kdx, <n>
// selected document(s))", with " to a networked client" when the host sent it to a client.
std::string format_export_detail(std::uint64_t bytes, std::uint64_t document_count, bool to_client);

}  // namespace keldrin::server
