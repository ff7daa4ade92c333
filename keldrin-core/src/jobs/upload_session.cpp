#include "keldrin/core/jobs/upload_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::jobs {

// Written compact, keys in declaration order; an absent expiry is left out.
KELDRIN_JSON_RECORD(CompletedSession, "CompletedSession", req("jobIds", &CompletedSession::job_ids),
                    req("completedAtMs", &CompletedSession::completed_at_ms),
                    opt_skip("expiresAtMs", &CompletedSession::expires_at_ms))

KELDRIN_JSON_RECORD(UploadSession, "UploadSession", req("id", &UploadSession::id),
                    req("userId", &UploadSession::user_id),
                    req("patientId", &UploadSession::patient_id),
                    req("fileName", &UploadSession::file_name),
                    req("declaredLength", &UploadSession::declared_length),
                    req("contentSha256", &UploadSession::content_sha256),
                    opt("sourceMtimeMs", &UploadSession::source_mtime_ms),
                    def("nodeIds", &UploadSession::node_ids),
                    req("createdAtMs", &UploadSession::created_at_ms),
                    req("expiresAtMs", &UploadSession::expires_at_ms),
                    req("durableOffset", &UploadSession::durable_offset),
                    opt_skip("completionRecovery", &UploadSession::completion_recovery))

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

int errno_of(const AppError& error) {
  if (const auto* os = dynamic_cast<const platform::OsError*>(&error)) return os->code();
  return EIO;
}

struct Anchors {
  std::optional<std::uint64_t> creation;
  std::optional<std::uint64_t> idle;
};
struct AnchorTable {
  std::mutex mutex;
  std::map<std::string, Anchors, std::less<>> anchors;
};
AnchorTable& anchor_table() {
  static AnchorTable table;
  return table;
}

AppError invalid_id() { return AppError::validation("invalid upload session id"); }

void remove_tree_quietly(const std::filesystem::path& path) noexcept {
  try {
    platform::remove_tree_no_follow(path);
  } catch (const std::exception&) {
    // What stays is swept with the expired sessions.
  }
}

}  // namespace

std::string_view io_error_kind_name(int errno_value) noexcept {
  switch (errno_value) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
    case EDQUOT:
      return "StorageFull";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EBUSY:
      return "ResourceBusy";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EFBIG:
      return "FileTooLarge";
    case EXDEV:
      return "CrossesDevices";
    default:
      return "Other";
  }
}

AppError upload_io_error(std::string_view context, int errno_value) {
  return AppError::io(std::string(context) + ": " + std::string(io_error_kind_name(errno_value)));
}

std::filesystem::path upload_sessions_root(const std::filesystem::path& root) {
  return root / ".upload-tmp" / "sessions";
}

std::optional<std::filesystem::path> upload_session_dir(const std::filesystem::path& root,
                                                        std::string_view id) {
  if (!is_canonical_uuid(id)) return std::nullopt;
  return upload_sessions_root(root) / std::string(id);
}

std::optional<std::filesystem::path> upload_data_path(const std::filesystem::path& root,
                                                      std::string_view id) {
  auto folder = upload_session_dir(root, id);
  if (!folder) return std::nullopt;
  return *folder / "data.part";
}

std::string upload_session_to_json(const UploadSession& session) {
  return json::to_json_text(session);
}

UploadSession upload_session_from_json(std::string_view text) {
  try {
    return json::read_record_from_bytes<UploadSession>(text);
  } catch (const AppError&) {
    throw AppError::io("the upload session record is unreadable");
  }
}

std::string completed_session_to_json(const CompletedSession& completed) {
  return json::to_json_text(completed);
}

std::optional<CompletedSession> completed_session_from_json(std::string_view text) {
  try {
    return json::read_record_from_bytes<CompletedSession>(text);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

UploadSession create_upload_session(const std::filesystem::path& root,
                                    const UploadSessionRequest& request, std::uint64_t now_ms) {
  if (request.content_sha256.size() != 64 ||
      request.content_sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw AppError::validation("contentSha256 must be 64 lowercase hex characters");
  }
  const std::string id = util::new_uuid_v4();
  const std::filesystem::path folder = *upload_session_dir(root, id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw upload_io_error("create upload session", ec.value());
  {
    platform::UniqueFd fd(
        ::open((folder / "data.part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      const int error = errno;
      remove_tree_quietly(folder);
      throw upload_io_error("create upload session", error);
    }
    try {
      platform::flush_fd(fd.get());
    } catch (const AppError& error) {
      fd.reset();
      remove_tree_quietly(folder);
      throw upload_io_error("create upload session", errno_of(error));
    }
  }
  UploadSession session;
  session.id = id;
  session.user_id = request.user_id;
  session.patient_id = request.patient_id;
  session.file_name = request.file_name;
  session.content_sha256 = request.content_sha256;
  session.node_ids = request.node_ids;
  session.declared_length = request.declared_length;
  session.source_mtime_ms = request.source_mtime_ms;
  session.created_at_ms = now_ms;
  session.expires_at_ms = saturating_add(now_ms, kUploadIdleMs);
  try {
    write_upload_session(root, session);
  } catch (const AppError&) {
    remove_tree_quietly(folder);
    throw;
  }
  return session;
}

std::optional<UploadSession> load_upload_session(const std::filesystem::path& root,
                                                 std::string_view id) {
  auto folder = upload_session_dir(root, id);
  if (!folder) return std::nullopt;
  // A record holds ids, a name and numbers: far below this.
  constexpr std::size_t kRecordLimit = 1024 * 1024;
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = platform::read_file_if_exists(*folder / "session.json", kRecordLimit,
                                          platform::LinkPolicy::Refuse);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::io("the upload session record is unreadable");
  } catch (const AppError& error) {
    throw upload_io_error("read upload session", errno_of(error));
  }
  if (!bytes) return std::nullopt;
  return upload_session_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void write_upload_session(const std::filesystem::path& root, const UploadSession& session) {
  auto folder = upload_session_dir(root, session.id);
  if (!folder) throw invalid_id();
  const std::string text = upload_session_to_json(session);
  write_staging_file_atomically(
      *folder / "session.json",
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()));
}

platform::UniqueFd open_upload_data_for_append(const std::filesystem::path& root,
                                               const UploadSession& session) {
  auto path = upload_data_path(root, session.id);
  if (!path) throw invalid_id();
  platform::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw upload_io_error("open upload data", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw upload_io_error("open upload data", errno);
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length < session.durable_offset)
    throw AppError::io("the upload data is shorter than its recorded offset");
  if (length > session.durable_offset &&
      ::ftruncate(fd.get(), static_cast<off_t>(session.durable_offset)) != 0) {
    throw upload_io_error("truncate upload data", errno);
  }
  if (::lseek(fd.get(), static_cast<off_t>(session.durable_offset), SEEK_SET) < 0) {
    throw upload_io_error("seek upload data", errno);
  }
  return fd;
}

UploadVerifyOutcome verify_upload_data(const std::filesystem::path& root,
                                       const UploadSession& session) {
  if (session.durable_offset != session.declared_length)
    return UploadIncomplete{session.durable_offset};
  auto path = upload_data_path(root, session.id);
  if (!path) return UploadCheckFailed{"invalid id"};
  FileDigest digest;
  try {
    digest = hash_file_sha256(*path);
  } catch (const AppError& error) {
    return UploadCheckFailed{std::string(io_error_kind_name(errno_of(error)))};
  }
  if (digest.length != session.declared_length) {
    return UploadLengthMismatch{std::min(session.declared_length, digest.length)};
  }
  if (digest.sha256 != session.content_sha256) return UploadDigestMismatch{};
  return *path;
}

void remove_upload_session_dir(const std::filesystem::path& root, std::string_view id) noexcept {
  auto folder = upload_session_dir(root, id);
  if (!folder) return;
  try {
    platform::remove_tree_no_follow(*folder);  // a missing folder is not an error
  } catch (const std::exception&) {
    return;  // the anchors stay with a folder that is still there
  }
  try {
    forget_upload_clock_anchor(id);
  } catch (const std::exception&) {
  }
}

std::pair<std::uint64_t, std::uint64_t> upload_session_deadlines(const UploadSession& session,
                                                                 std::uint64_t now_ms) {
  const std::uint64_t created = session.created_at_ms;
  const std::uint64_t expires = session.expires_at_ms;
  const std::uint64_t guard = expires < kUploadIdleMs ? 0 : expires - kUploadIdleMs;
  AnchorTable& table = anchor_table();
  std::lock_guard lock(table.mutex);
  if (now_ms < created || now_ms < guard) {
    Anchors& anchors = table.anchors[session.id];
    if (now_ms < created && !anchors.creation) anchors.creation = now_ms;
    if (now_ms < guard && !anchors.idle) anchors.idle = now_ms;
  }
  std::uint64_t absolute_base = created;
  std::uint64_t idle = expires;
  if (auto found = table.anchors.find(session.id); found != table.anchors.end()) {
    if (found->second.creation) absolute_base = *found->second.creation;
    if (found->second.idle) idle = saturating_add(*found->second.idle, kUploadIdleMs);
  }
  return {idle, saturating_add(absolute_base, kUploadAbsoluteMs)};
}

std::uint64_t upload_session_absolute_deadline(const UploadSession& session, std::uint64_t now_ms) {
  return upload_session_deadlines(session, now_ms).second;
}

bool upload_session_expired(const UploadSession& session, std::uint64_t now_ms) {
  const auto [idle, absolute] = upload_session_deadlines(session, now_ms);
  return now_ms >= idle || now_ms >= absolute;
}

void touch_upload_session(UploadSession& session, std::uint64_t now_ms) {
  session.expires_at_ms = saturating_add(now_ms, kUploadIdleMs);
  AnchorTable& table = anchor_table();
  std::lock_guard lock(table.mutex);
  if (auto found = table.anchors.find(session.id); found != table.anchors.end()) {
    found->second.idle.reset();
    if (!found->second.creation) table.anchors.erase(found);
  }
}

void forget_upload_clock_anchor(std::string_view id) {
  AnchorTable& table = anchor_table();
  std::lock_guard lock(table.mutex);
  if (auto found = table.anchors.find(id); found != table.anchors.end()) table.anchors.erase(found);
}

}  // namespace keldrin::jobs
