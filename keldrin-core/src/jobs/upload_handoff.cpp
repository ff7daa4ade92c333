#include "keldrin/core/jobs/upload_handoff.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <map>
#include <thread>

#include <spdlog/spdlog.h>

#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::jobs {

KELDRIN_JSON_RECORD(PendingSession, "PendingSession",
                    req("stagingIds", &PendingSession::staging_ids),
                    opt("jobIds", &PendingSession::job_ids).no_array_default(),
                    req("audited", &PendingSession::audited),
                    req("startedAtMs", &PendingSession::started_at_ms))

namespace {

constexpr std::string_view kJournal = "pending.json";
constexpr std::string_view kCompleted = "completed.json";
constexpr std::string_view kCorrupt = "pending.json.corrupt";
constexpr std::string_view kMarker = "pending.quarantined";
// The same patience as the record writer: a scanner holding the file lets go within this.
constexpr int kRenameAttempts = 11;
constexpr std::chrono::milliseconds kRenamePause{20};
// Journals and completion records hold a few ids and numbers.
constexpr std::size_t kRecordLimit = 1024 * 1024;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::upload_handoff");
  return logger;
}

int errno_of(const AppError& error) {
  if (const auto* os = dynamic_cast<const platform::OsError*>(&error)) return os->code();
  return EIO;
}

std::filesystem::path folder_of(const std::filesystem::path& root, std::string_view id) {
  auto folder = upload_session_dir(root, id);
  if (!folder) throw AppError::validation("invalid upload session id");
  return *folder;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 0: exists; ENOENT: missing; another errno: cannot tell.
int probe(const std::filesystem::path& path, bool regular_only = false) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  if (regular_only && !S_ISREG(info.st_mode)) return ENOENT;
  return 0;
}

void rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::string_view context) {
  for (int attempt = 1;; ++attempt) {
    try {
      platform::rename_replace(from, to);
      platform::flush_folder(to.parent_path());
      return;
    } catch (const AppError& error) {
      if (attempt >= kRenameAttempts) throw upload_io_error(context, errno_of(error));
      std::this_thread::sleep_for(kRenamePause);
    }
  }
}

bool all_canonical(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!is_canonical_uuid(id)) return false;
  }
  return true;
}

bool valid(const PendingSession& pending) {
  if (pending.staging_ids.empty() || !all_canonical(pending.staging_ids)) return false;
  if (pending.job_ids &&
      (pending.job_ids->size() != pending.staging_ids.size() || !all_canonical(*pending.job_ids))) {
    return false;
  }
  return true;
}

void quarantine(const std::filesystem::path& folder, std::string_view session_id,
                std::uint64_t now_ms) {
  const bool earlier = probe(folder / kCorrupt) == 0 || probe(folder / kMarker, true) == 0;
  std::filesystem::path target = folder / kCorrupt;
  std::uint64_t number = now_ms;
  for (;;) {
    try {
      platform::rename_no_replace(folder / kJournal, target);
      break;
    } catch (const AppError& error) {
      if (!platform::is_already_exists(error))
        throw upload_io_error("quarantine upload handoff", errno_of(error));
      target = folder / (std::string(kCorrupt) + "." + std::to_string(number));
      if (number < std::numeric_limits<std::uint64_t>::max()) ++number;
    }
  }
  try {
    write_staging_file_atomically(folder / kMarker, bytes_of("true"));
  } catch (const AppError&) {
    // The moved journal alone keeps the session quarantined; the marker is restored later.
  }
  if (!earlier) log()->warn("upload handoff journal is unreadable session_id={}", session_id);
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UploadCompletionSubscription::Slot>, std::less<>> running;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

struct UploadCompletionSubscription::Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<UploadCompletionOutcome> outcome;
  bool released = false;
};

std::string pending_session_to_json(const PendingSession& pending) {
  return json::to_json_text(pending);
}

std::optional<PendingSession> valid_pending_session(std::string_view text) {
  try {
    PendingSession pending = json::read_record_from_bytes<PendingSession>(text);
    if (!valid(pending)) return std::nullopt;
    return pending;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

void write_upload_handoff(const std::filesystem::path& root, std::string_view session_id,
                          const PendingSession& pending) {
  const auto folder = folder_of(root, session_id);
  if (!valid(pending)) throw AppError::validation("invalid upload handoff job ids");
  write_staging_file_atomically(folder / kJournal, bytes_of(pending_session_to_json(pending)));
}

bool upload_handoff_quarantined(const std::filesystem::path& root,
                                std::string_view session_id) noexcept {
  auto folder = upload_session_dir(root, session_id);
  if (!folder) return false;
  const int corrupt = probe(*folder / kCorrupt);
  if (corrupt != ENOENT) return true;  // present, or cannot tell: never guess a journal is fine
  return probe(*folder / kMarker) != ENOENT;
}

bool upload_completion_exists(const std::filesystem::path& root,
                              std::string_view session_id) noexcept {
  auto folder = upload_session_dir(root, session_id);
  return folder && probe(*folder / kCompleted) == 0;
}

HandoffState read_upload_handoff(const std::filesystem::path& root, std::string_view session_id,
                                 std::uint64_t now_ms) {
  auto folder = upload_session_dir(root, session_id);
  if (!folder) return HandoffNone{};
  if (upload_completion_exists(root, session_id)) return HandoffCompleted{};
  const bool quarantined = upload_handoff_quarantined(root, session_id);
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = platform::read_file_if_exists(*folder / kJournal, kRecordLimit,
                                          platform::LinkPolicy::Refuse);
  } catch (const platform::FileTooLargeError&) {
    bytes = std::vector<std::uint8_t>{};  // no journal is that large: unreadable
  } catch (const AppError& error) {
    throw upload_io_error("read upload handoff", errno_of(error));
  }
  if (!bytes) return quarantined ? HandoffState{HandoffQuarantined{}} : HandoffState{HandoffNone{}};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto pending = valid_pending_session(text)) return HandoffPending{std::move(*pending)};

  bool names_staging = true;
  try {
    names_staging = json::parse(text).find("stagingIds") != nullptr;
  } catch (const AppError&) {
  }
  if (!names_staging) {
    if (auto completed = completed_session_from_json(text)) {
      // A commit interrupted before its rename: finish it.
      rename_with_retries(*folder / kJournal, *folder / kCompleted, "finish upload handoff");
      forget_upload_clock_anchor(session_id);
      return HandoffCompleted{std::move(*completed)};
    }
  }
  quarantine(*folder, session_id, now_ms);
  return HandoffQuarantined{};
}

void restore_quarantine_marker(const std::filesystem::path& root, std::string_view session_id) {
  auto folder = upload_session_dir(root, session_id);
  if (!folder || upload_completion_exists(root, session_id) ||
      upload_handoff_quarantined(root, session_id))
    return;
  std::error_code ec;
  std::filesystem::directory_iterator entries(*folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw upload_io_error("read upload quarantine", ec.value());
  }
  const std::string prefix = std::string(kCorrupt) + ".";
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw upload_io_error("read upload quarantine", ec.value());
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      write_staging_file_atomically(*folder / kMarker, bytes_of("true"));
      return;
    }
  }
  if (ec) throw upload_io_error("read upload quarantine", ec.value());
}

CompletedSession completed_session_record(const UploadSession& session,
                                          std::vector<std::string> job_ids, std::uint64_t now_ms) {
  return CompletedSession{std::move(job_ids), now_ms,
                          upload_session_absolute_deadline(session, now_ms)};
}

void record_completion_in_session(const std::filesystem::path& root, const UploadSession& session,
                                  const CompletedSession& completed) {
  UploadSession copy = session;
  copy.completion_recovery = completed;
  write_upload_session(root, copy);
}

void finish_upload_handoff(const std::filesystem::path& root, const UploadSession& session,
                           const CompletedSession& completed) {
  const auto folder = folder_of(root, session.id);
  record_completion_in_session(root, session, completed);
  write_staging_file_atomically(folder / kJournal, bytes_of(completed_session_to_json(completed)));
  rename_with_retries(folder / kJournal, folder / kCompleted, "finish upload handoff");
  forget_upload_clock_anchor(session.id);
}

void write_upload_completion(const std::filesystem::path& root, std::string_view session_id,
                             const CompletedSession& completed) {
  const auto folder = folder_of(root, session_id);
  write_staging_file_atomically(folder / kCompleted,
                                bytes_of(completed_session_to_json(completed)));
  forget_upload_clock_anchor(session_id);
}

void commit_upload_completion(const std::filesystem::path& root, const UploadSession& session,
                              const CompletedSession& completed, std::uint64_t now_ms) {
  const HandoffState state = read_upload_handoff(root, session.id, now_ms);
  if (std::holds_alternative<HandoffNone>(state) ||
      std::holds_alternative<HandoffCompleted>(state)) {
    write_upload_completion(root, session.id, completed);
  } else {
    finish_upload_handoff(root, session, completed);
  }
}

std::optional<CompletedSession> read_upload_completion(const std::filesystem::path& root,
                                                       std::string_view session_id) {
  auto folder = upload_session_dir(root, session_id);
  if (!folder) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = platform::read_file_if_exists(*folder / kCompleted, kRecordLimit,
                                          platform::LinkPolicy::Refuse);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::io("the upload completion record is unreadable");
  } catch (const AppError& error) {
    throw upload_io_error("read upload completion", errno_of(error));
  }
  if (!bytes) return std::nullopt;
  auto completed = completed_session_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!completed) throw AppError::io("the upload completion record is unreadable");
  return completed;
}

UploadCompletionOutcome UploadCompletionSubscription::wait() const {
  std::unique_lock lock(slot_->mutex);
  slot_->changed.wait(lock, [&] { return slot_->outcome.has_value() || slot_->released; });
  if (slot_->outcome) return *slot_->outcome;
  return UploadCompletionOutcome{std::nullopt,
                                 AppError::io("the upload completion stopped before it finished")};
}

UploadCompletionLeader::UploadCompletionLeader(
    std::string session_id, std::shared_ptr<UploadCompletionSubscription::Slot> slot)
    : session_id_(std::move(session_id)), slot_(std::move(slot)) {}

UploadCompletionLeader::~UploadCompletionLeader() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.running.erase(session_id_);
  }
  {
    std::lock_guard lock(slot_->mutex);
    slot_->released = true;
  }
  slot_->changed.notify_all();
}

void UploadCompletionLeader::publish(UploadCompletionOutcome outcome) {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->outcome = std::move(outcome);
  }
  slot_->changed.notify_all();
}

UploadCompletionRole join_or_lead_upload_completion(std::string_view session_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.running.find(session_id); found != r.running.end()) {
    return UploadCompletionSubscription(found->second);
  }
  auto slot = std::make_shared<UploadCompletionSubscription::Slot>();
  r.running.emplace(std::string(session_id), slot);
  return std::make_unique<UploadCompletionLeader>(std::string(session_id), slot);
}

bool upload_completion_running(std::string_view session_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.running.find(session_id) != r.running.end();
}

HandoffScan scan_upload_handoffs(const std::filesystem::path& root, std::uint64_t now_ms) {
  HandoffScan scan;
  const auto sessions = upload_sessions_root(root);
  std::error_code ec;
  std::filesystem::directory_iterator entries(sessions, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return scan;
    throw AppError::io("the upload handoffs could not be read");
  }
  std::vector<std::string> ids;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::io("the upload handoffs could not be read");
    ids.push_back(it->path().filename().string());
  }
  if (ec) throw AppError::io("the upload handoffs could not be read");
  for (const std::string& id : ids) {
    try {
      restore_quarantine_marker(root, id);
      const HandoffState state = read_upload_handoff(root, id, now_ms);
      if (const auto* pending = std::get_if<HandoffPending>(&state)) {
        scan.protected_staging_ids.insert(pending->pending.staging_ids.begin(),
                                          pending->pending.staging_ids.end());
      } else if (std::holds_alternative<HandoffQuarantined>(state)) {
        ++scan.quarantined_count;
        scan.degraded = true;
      }
    } catch (const AppError&) {
      log()->warn("upload handoff journal could not be read session_id={}", id);
      scan.unreadable_session_ids.insert(id);
      scan.degraded = true;
    }
  }
  return scan;
}

}  // namespace keldrin::jobs

namespace keldrin::jobs {
namespace {

bool journal_present(const std::filesystem::path& folder, std::string_view id,
                     const std::filesystem::path& root) {
  return probe(folder / kJournal) != ENOENT || upload_handoff_quarantined(root, id);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

bool upload_session_closed(const std::filesystem::path& root, const UploadSession& session,
                           std::uint64_t now_ms, JournalHint journal, bool completion_present) {
  bool has_journal = journal == JournalHint::Present;
  bool completed = completion_present;
  if (journal == JournalHint::Unknown) {
    auto folder = upload_session_dir(root, session.id);
    has_journal = folder && journal_present(*folder, session.id, root);
    completed = folder && upload_completion_exists(root, session.id);
  }
  const auto [idle, absolute] = upload_session_deadlines(session, now_ms);
  if (completed) {
    std::optional<CompletedSession> record;
    try {
      record = read_upload_completion(root, session.id);
    } catch (const AppError&) {
    }
    if (record && record->expires_at_ms) return now_ms >= *record->expires_at_ms;
    if (session.completion_recovery && session.completion_recovery->expires_at_ms) {
      return now_ms >= *session.completion_recovery->expires_at_ms;
    }
    return now_ms >= absolute;
  }
  if (session.durable_offset == session.declared_length || has_journal) return now_ms >= absolute;
  return now_ms >= idle || now_ms >= absolute;
}

UploadReservations upload_reservations(const std::filesystem::path& root, std::string_view user_id,
                                       std::uint64_t now_ms) noexcept {
  UploadReservations reservations;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator entries(upload_sessions_root(root), ec);
    if (ec) return reservations;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path folder = it->path();
      struct stat info {};
      if (::lstat((folder / "data.part").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const std::string id = folder.filename().string();
      std::optional<UploadSession> session;
      try {
        session = load_upload_session(root, id);
      } catch (const AppError&) {
        continue;
      }
      if (!session) continue;
      const bool has_journal = journal_present(folder, id, root);
      const bool completed = upload_completion_exists(root, id);
      if (has_journal || completed) continue;
      if (upload_session_closed(root, *session, now_ms, JournalHint::Absent, false)) continue;
      const std::uint64_t remaining = session->declared_length > session->durable_offset
                                          ? session->declared_length - session->durable_offset
                                          : 0;
      if (session->user_id == user_id) {
        reservations.user_sessions = saturating_add(reservations.user_sessions, 1);
        reservations.user_remaining_bytes =
            saturating_add(reservations.user_remaining_bytes, remaining);
      }
      reservations.total_remaining_bytes =
          saturating_add(reservations.total_remaining_bytes, remaining);
    }
  } catch (const std::exception&) {
    // Counting is advice for the create route; what was counted stands.
  }
  return reservations;
}

RemoveOutcome remove_folder_unless_busy(const std::filesystem::path& folder,
                                        std::string_view session_id) noexcept {
  try {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.running.find(session_id) != r.running.end()) return RemoveOutcome::Busy;
    platform::remove_tree_no_follow(folder);
    forget_upload_clock_anchor(session_id);
    return RemoveOutcome::Removed;
  } catch (const std::exception&) {
    return RemoveOutcome::NotRemoved;
  }
}

RemoveOutcome remove_upload_session(const std::filesystem::path& root,
                                    std::string_view session_id) noexcept {
  auto folder = upload_session_dir(root, session_id);
  if (!folder) return RemoveOutcome::NotRemoved;
  return remove_folder_unless_busy(*folder, session_id);
}

std::uint64_t sweep_upload_sessions(const std::filesystem::path& root,
                                    std::uint64_t now_ms) noexcept {
  return sweep_upload_sessions_except(root, now_ms, {});
}

std::uint64_t sweep_upload_sessions_except(const std::filesystem::path& root, std::uint64_t now_ms,
                                           const std::set<std::string>& excluded) noexcept {
  try {
    std::set<std::string> skip = excluded;
    const auto sessions = upload_sessions_root(root);
    std::vector<std::string> names;
    {
      std::error_code ec;
      std::filesystem::directory_iterator entries(sessions, ec);
      if (ec) return 0;
      for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return 0;  // an entry that cannot be read: better sweep nothing than guess
        names.push_back(it->path().filename().string());
      }
      if (ec) return 0;
    }
    for (const std::string& name : names) {
      try {
        restore_quarantine_marker(root, name);
      } catch (const AppError&) {
        skip.insert(name);
      }
    }
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      for (const auto& [id, slot] : r.running) skip.insert(id);
    }
    std::uint64_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator entries(sessions, ec);
    if (ec) return 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path folder = it->path();
      const std::string name = folder.filename().string();
      if (skip.contains(name)) continue;
      struct stat info {};
      if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        continue;  // stray files stay
      bool remove = false;
      try {
        const auto session = load_upload_session(root, name);
        remove =
            !session || upload_session_closed(root, *session, now_ms, JournalHint::Unknown, false);
      } catch (const AppError& error) {
        // An unreadable record is abandoned; a record that cannot be read right now is kept.
        remove = error.message() == "the upload session record is unreadable";
      }
      if (remove && remove_folder_unless_busy(folder, name) == RemoveOutcome::Removed) ++removed;
    }
    return removed;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace keldrin::jobs
