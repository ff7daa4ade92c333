#pragma once
// The exactly-once handoff of a completed upload session to import jobs: the journal
// (pending.json, PendingSession), the completion record (completed.json, CompletedSession,
// with its recovery copy in session.json), the repair of an interrupted commit, the
// quarantine of a journal that cannot be read, the in-process registry that lets one
// completion of a session run at a time, and the scan that protects the staging folders of
// unfinished handoffs from the orphan reconciliation.
//
// A completion driver uses them in this order: join_or_lead_upload_completion; load the
// session (answer from its completion record when completed); verify_upload_data;
// read_upload_handoff (resume Pending, or start a journal with a fresh staging id);
// write_upload_handoff before any data moves; stage the data; create the import jobs only
// while jobIds is absent and record them; write the audit entry once and record it;
// completed_session_record then commit_upload_completion.
//
// File work is blocking. The registry and the clock anchors are process-wide maps behind
// one mutex each, the registry's taken first when both are needed.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/jobs/upload_session.hpp"

namespace keldrin::jobs {

struct PendingSession {
  std::vector<std::string> staging_ids;
  std::optional<std::vector<std::string>> job_ids;
  bool audited = false;
  std::uint64_t started_at_ms = 0;
};
KELDRIN_JSON_DECLARE(PendingSession)

std::string pending_session_to_json(const PendingSession& pending);
// A journal that reads and has at least one staging id, as many job ids when present, all
// canonical UUIDs.
std::optional<PendingSession> valid_pending_session(std::string_view text);

struct HandoffNone {};
struct HandoffPending {
  PendingSession pending;
};
struct HandoffCompleted {
  // Present when this read itself finished an interrupted commit.
  std::optional<CompletedSession> finished;
};
struct HandoffQuarantined {};
using HandoffState =
    std::variant<HandoffNone, HandoffPending, HandoffCompleted, HandoffQuarantined>;

void write_upload_handoff(const std::filesystem::path& root, std::string_view session_id,
                          const PendingSession& pending);
HandoffState read_upload_handoff(const std::filesystem::path& root, std::string_view session_id,
                                 std::uint64_t now_ms);
bool upload_handoff_quarantined(const std::filesystem::path& root,
                                std::string_view session_id) noexcept;
void restore_quarantine_marker(const std::filesystem::path& root, std::string_view session_id);

CompletedSession completed_session_record(const UploadSession& session,
                                          std::vector<std::string> job_ids, std::uint64_t now_ms);
void record_completion_in_session(const std::filesystem::path& root, const UploadSession& session,
                                  const CompletedSession& completed);
// Recovery copy, then the record over the journal, then the journal renamed over
// completed.json: each step on disk before the next.
void finish_upload_handoff(const std::filesystem::path& root, const UploadSession& session,
                           const CompletedSession& completed);
void write_upload_completion(const std::filesystem::path& root, std::string_view session_id,
                             const CompletedSession& completed);
void commit_upload_completion(const std::filesystem::path& root, const UploadSession& session,
                              const CompletedSession& completed, std::uint64_t now_ms);
std::optional<CompletedSession> read_upload_completion(const std::filesystem::path& root,
                                                       std::string_view session_id);
bool upload_completion_exists(const std::filesystem::path& root,
                              std::string_view session_id) noexcept;

// The answer a completion's leader hands to the requests that joined it.
struct UploadCompletionOutcome {
  std::optional<CompletedSession> completed;
  std::optional<AppError> error;
};

class UploadCompletionSubscription {
 public:
  // Waits for the leader's outcome; a leader released without publishing answers the
  // IoError "the upload completion stopped before it finished".
  UploadCompletionOutcome wait() const;

  struct Slot;
  explicit UploadCompletionSubscription(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

 private:
  std::shared_ptr<Slot> slot_;
};

// The one running completion of a session in this process. Releasing it (however its
// work ends) removes the registry entry.
class UploadCompletionLeader {
 public:
  UploadCompletionLeader(std::string session_id,
                         std::shared_ptr<UploadCompletionSubscription::Slot> slot);
  ~UploadCompletionLeader();
  UploadCompletionLeader(const UploadCompletionLeader&) = delete;
  UploadCompletionLeader& operator=(const UploadCompletionLeader&) = delete;

  const std::string& session_id() const noexcept { return session_id_; }
  void publish(UploadCompletionOutcome outcome);

 private:
  std::string session_id_;
  std::shared_ptr<UploadCompletionSubscription::Slot> slot_;
};

using UploadCompletionRole =
    std::variant<std::unique_ptr<UploadCompletionLeader>, UploadCompletionSubscription>;
UploadCompletionRole join_or_lead_upload_completion(std::string_view session_id);
// Whether a completion of the session runs in this process (the sweep leaves it alone).
bool upload_completion_running(std::string_view session_id);

struct HandoffScan {
  std::set<std::string> protected_staging_ids;
  std::set<std::string> unreadable_session_ids;
  bool degraded = false;
  std::uint64_t quarantined_count = 0;
};
HandoffScan scan_upload_handoffs(const std::filesystem::path& root, std::uint64_t now_ms);

}  // namespace keldrin::jobs

namespace keldrin::jobs {

// ---- Expiry, reservations and the sweep ----

struct UploadReservations {
  std::uint64_t user_sessions = 0;
  std::uint64_t user_remaining_bytes = 0;
  std::uint64_t total_remaining_bytes = 0;
};

enum class RemoveOutcome { Removed, NotRemoved, Busy };

enum class JournalHint { Present, Absent, Unknown };

// Completed sessions close at their record's expiry; fully received or handing-off ones at
// the absolute deadline; receiving ones at the idle or the absolute deadline.
bool upload_session_closed(const std::filesystem::path& root, const UploadSession& session,
                           std::uint64_t now_ms, JournalHint journal, bool completion_present);
// The bytes the open sessions (of the user, of the host) still expect. Never fails.
UploadReservations upload_reservations(const std::filesystem::path& root, std::string_view user_id,
                                       std::uint64_t now_ms) noexcept;
RemoveOutcome remove_upload_session(const std::filesystem::path& root,
                                    std::string_view session_id) noexcept;
// Under the completion registry's lock: Busy while a completion of the id runs.
RemoveOutcome remove_folder_unless_busy(const std::filesystem::path& folder,
                                        std::string_view session_id) noexcept;
// Removes closed sessions and folders without a usable record; answers the count. Never
// fails; a listing that cannot be read whole removes nothing.
std::uint64_t sweep_upload_sessions(const std::filesystem::path& root,
                                    std::uint64_t now_ms) noexcept;
std::uint64_t sweep_upload_sessions_except(const std::filesystem::path& root, std::uint64_t now_ms,
                                           const std::set<std::string>& excluded) noexcept;

}  // namespace keldrin::jobs
