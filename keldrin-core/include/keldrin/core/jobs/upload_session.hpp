#pragma once
// The host's store of resumable upload sessions: one folder per session,
// .upload-tmp/sessions/{id} in the data folder, holding session.json (UploadSession) and
// data.part (the bytes received so far, unencrypted, as sent).
//
// Every operation is blocking file work. No lock per session: callers that change one
// session from two tasks serialise themselves. The clock anchors (a guard against a wall
// clock set back) are one process-wide map behind one mutex, held only for its look-ups.
// I/O failures are IoError "<context>: <kind name>", never a path or the system's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::jobs {

// The completion record of a session (completed.json, and its recovery copy in the session
// record).
struct CompletedSession {
  std::vector<std::string> job_ids;
  std::uint64_t completed_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;
};

struct UploadSession {
  std::string id;
  std::string user_id;
  std::string patient_id;
  std::string file_name;
  std::uint64_t declared_length = 0;
  std::string content_sha256;
  // Signed, as in the staging metadata: one type for the source time on every path.
  std::optional<std::int64_t> source_mtime_ms;
  std::vector<std::string> node_ids;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t durable_offset = 0;
  std::optional<CompletedSession> completion_recovery;
};

KELDRIN_JSON_DECLARE(CompletedSession)
KELDRIN_JSON_DECLARE(UploadSession)

struct UploadSessionRequest {
  std::string user_id;
  std::string patient_id;
  std::string file_name;
  std::string content_sha256;
  std::uint64_t declared_length = 0;
  std::optional<std::int64_t> source_mtime_ms;
  std::vector<std::string> node_ids;
};

// No range recorded for this long ends a session; so does this long after its creation.
inline constexpr std::uint64_t kUploadIdleMs = 3'600'000;
inline constexpr std::uint64_t kUploadAbsoluteMs = 86'400'000;

// "NotFound", "PermissionDenied", "StorageFull", …
std::string_view io_error_kind_name(int errno_value) noexcept;
AppError upload_io_error(std::string_view context, int errno_value);

std::filesystem::path upload_sessions_root(const std::filesystem::path& root);
// nullopt for an id that is not a canonical UUID: no path is ever built from one.
std::optional<std::filesystem::path> upload_session_dir(const std::filesystem::path& root,
                                                        std::string_view id);
std::optional<std::filesystem::path> upload_data_path(const std::filesystem::path& root,
                                                      std::string_view id);

std::string upload_session_to_json(const UploadSession& session);
// Throws IoError "the upload session record is unreadable".
UploadSession upload_session_from_json(std::string_view text);
std::string completed_session_to_json(const CompletedSession& completed);
std::optional<CompletedSession> completed_session_from_json(std::string_view text);

UploadSession create_upload_session(const std::filesystem::path& root,
                                    const UploadSessionRequest& request, std::uint64_t now_ms);
std::optional<UploadSession> load_upload_session(const std::filesystem::path& root,
                                                 std::string_view id);
void write_upload_session(const std::filesystem::path& root, const UploadSession& session);
// data.part opened for writing at durable_offset; bytes of an unrecorded range beyond it are
// cut away first.
platform::UniqueFd open_upload_data_for_append(const std::filesystem::path& root,
                                               const UploadSession& session);

struct UploadIncomplete {
  std::uint64_t durable_offset = 0;
};
struct UploadLengthMismatch {
  std::uint64_t length = 0;  // the smaller of the declared and the actual length
};
struct UploadDigestMismatch {};
struct UploadCheckFailed {
  std::string message;
};
using UploadVerifyOutcome =
    std::variant<std::filesystem::path, UploadIncomplete, UploadLengthMismatch,
                 UploadDigestMismatch, UploadCheckFailed>;
UploadVerifyOutcome verify_upload_data(const std::filesystem::path& root,
                                       const UploadSession& session);

// Best effort; the clock anchors go with a folder that is gone.
void remove_upload_session_dir(const std::filesystem::path& root, std::string_view id) noexcept;

// (idle deadline, absolute deadline) in epoch milliseconds, saturating.
std::pair<std::uint64_t, std::uint64_t> upload_session_deadlines(const UploadSession& session,
                                                                 std::uint64_t now_ms);
std::uint64_t upload_session_absolute_deadline(const UploadSession& session, std::uint64_t now_ms);
bool upload_session_expired(const UploadSession& session, std::uint64_t now_ms);
void touch_upload_session(UploadSession& session, std::uint64_t now_ms);
void forget_upload_clock_anchor(std::string_view id);

}  // namespace keldrin::jobs
