#pragma once
// The small JSON status files of the data folder's `backups` folder (deep-verify status,
// mirror status, last restore report), the scheduled restore test of a series' newest
// complete backup, and the verification that runs once after a restore. Blocking: run on a
// worker thread. Nothing here fails a backup: status files and audit entries are best effort.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/check_connection.hpp"
#include "keldrin/core/storage/restore_verify.hpp"

namespace keldrin::db {
class Pool;
namespace tag_stats_fill {
class TotalsRecount;
}
}  // namespace keldrin::db

namespace keldrin::storage {

inline constexpr std::string_view kDeepVerifyStatusFile = "deep-verify-status.json";
inline constexpr std::string_view kMirrorStatusFile = "mirror-status.json";
inline constexpr std::string_view kLastRestoreReportFile = "last-restore-report.json";
inline constexpr std::string_view kRestoreVerifyMarker = "restore-verify.pending";
// The restore test runs this many days apart unless the settings say otherwise.
inline constexpr std::uint32_t kDefaultDeepVerifyDays = 7;

// Pretty JSON through a "<name>.json.tmp" sibling, the target's folder created first.
// ValidationError "encode status: …", IoError "write status: …" / "commit status: …".
void write_status_file(const std::filesystem::path& target,
                       const records::DeepVerifyStatus& status);
void write_status_file(const std::filesystem::path& target, const records::MirrorStatus& status);
void write_status_file(const std::filesystem::path& target,
                       const records::RestoreVerificationReport& report);

// Never fails: anything unreadable is "never run".
records::DeepVerifyStatus read_deep_verify_status(const std::filesystem::path& data_folder);
records::MirrorStatus read_mirror_status(const std::filesystem::path& data_folder);
// The newest "full" point of the series listing.
std::optional<std::filesystem::path> newest_complete_backup(
    const std::filesystem::path& series_folder);
std::string restore_test_failure_text(const std::optional<std::string>& error_text);
AppError restore_test_not_finished(RestoreCheckPhase phase);

// "ok=true, problems=0, warnings=0, documents=…, missing_files=…, empty_files=…,
// integrity=ok, fk_violations=…, audit_chain=…[, tag_stats=…, tag_stats_mismatches=…]"
std::string report_summary_line(const records::RestoreVerificationReport& report);
// The word a log line carries for an error kind ("storage", "database", …).
std::string_view app_error_category_word(ErrorKind kind);

// Due when the interval is not 0 and there is no last run, the last run lies in the future,
// or at least `interval_days` days have passed.
bool restore_test_due(const records::DeepVerifyStatus& status, std::uint64_t now_ms,
                      std::uint32_t interval_days);

struct RestoreTestRequest {
  std::filesystem::path data_folder;
  std::filesystem::path series_folder;
  std::string passphrase;
  std::shared_ptr<db::Pool> vault_pool;        // where the audit entry goes
  std::optional<std::uint32_t> interval_days;  // the settings' value; 7 when unset
  db::tag_stats_fill::TotalsRecount* recount = nullptr;
  std::function<std::uint64_t()> now_ms;  // the wall clock when empty
};
struct RestoreTestNotRun {};
using RestoreTestOutcome =
    std::variant<RestoreTestNotRun, records::RestoreVerificationReport, AppError>;
// Decides, tests the newest complete backup in scratch space, and records a verdict (status
// file and audit entry `backup_extract`) or logs why there is none (nothing recorded).
RestoreTestOutcome run_scheduled_restore_test(const RestoreTestRequest& request);

// The verification once after a restore: runs while "restore-verify.pending" lies in the
// backups folder. Completed: writes last-restore-report.json, the audit entry
// `backup_restore`, logs the verdict and removes the marker. Timed out or stopped: nothing
// written, marker kept. `initial_delay` is 5 s at start-up.
void run_post_restore_verification(
    const std::filesystem::path& data_folder, const std::shared_ptr<db::Pool>& pool,
    db::tag_stats_fill::TotalsRecount& recount,
    std::chrono::milliseconds initial_delay = std::chrono::seconds(5),
    const RetryPause& pause = {});

}  // namespace keldrin::storage
