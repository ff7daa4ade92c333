#include "keldrin/core/storage/backup_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/backup_schedule.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/portable_backup_verify.hpp"
#include "keldrin/core/storage/restore_checks.hpp"
#include "keldrin/core/storage/tag_totals_check.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"
#include "storage/atomic_text_file.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::restore_verify");
  return log;
}
const std::shared_ptr<spdlog::logger>& scheduler_logger() {
  static const std::shared_ptr<spdlog::logger> log = util::get_logger("keldrin_lib::scheduler");
  return log;
}

template <class Record>
void write_status(const fs::path& target, const Record& record) {
  std::string text;
  try {
    text = json::to_json_text(record, true);
  } catch (const std::exception& error) {
    throw AppError::validation(std::string("encode status: ") + error.what());
  }
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw AppError::io(platform::os_error_text(ec.value()));
  }
  detail::replace_text_file(target, text, "write status", "commit status");
}

template <class Record>
Record read_status(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return json::read_record_from_bytes<Record>(text);
  } catch (const std::exception&) {
    return {};
  }
}

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void append_audit(db::Pool& pool, std::string action, std::string user, std::string details) {
  audit::NewAuditEntry entry;
  entry.action = std::move(action);
  entry.entity_type = "database";
  entry.username = std::move(user);
  entry.details = std::move(details);
  try {
    audit::log_action(pool, entry);
  } catch (const AppError&) {
    // Best effort: log_action has logged the failure.
  }
}

}  // namespace

void write_status_file(const fs::path& target, const records::DeepVerifyStatus& status) {
  write_status(target, status);
}
void write_status_file(const fs::path& target, const records::MirrorStatus& status) {
  write_status(target, status);
}
void write_status_file(const fs::path& target, const records::RestoreVerificationReport& report) {
  write_status(target, report);
}

records::DeepVerifyStatus read_deep_verify_status(const fs::path& data_folder) {
  return read_status<records::DeepVerifyStatus>(data_folder / "backups" / kDeepVerifyStatusFile);
}

records::MirrorStatus read_mirror_status(const fs::path& data_folder) {
  return read_status<records::MirrorStatus>(data_folder / "backups" / kMirrorStatusFile);
}

std::optional<fs::path> newest_complete_backup(const fs::path& series_folder) {
  for (const BackupPoint& point : list_series_points(series_folder)) {
    if (point.kind == "full") return series_folder / point.file_name;
  }
  return std::nullopt;
}

std::string restore_test_failure_text(const std::optional<std::string>& error_text) {
  if (error_text) return std::string(kBackupCouldNotBeOpenedPrefix) + *error_text;
  return std::string(kBackupDamagedProblem);
}

AppError restore_test_not_finished(RestoreCheckPhase phase) {
  return AppError::database(std::string(kRestoreTestNotFinishedPrefix) +
                            std::string(restore_check_phase_name(phase)));
}

std::string report_summary_line(const records::RestoreVerificationReport& r) {
  std::string line = fmt::format(
      "ok={}, problems={}, warnings={}, documents={}, missing_files={}, empty_files={}, "
      "integrity={}, "
      "fk_violations={}, audit_chain={}",
      r.ok ? "true" : "false", r.problems.size(), r.warnings.size(), r.documents_checked,
      r.missing_files, r.empty_files, r.integrity_ok ? "ok" : "failed", r.foreign_key_violations,
      r.audit_chain);
  if (r.tag_stats)
    line += fmt::format(", tag_stats={}, tag_stats_mismatches={}", r.tag_stats->state,
                        r.tag_stats->mismatches);
  return line;
}

std::string_view app_error_category_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not-found";
    case ErrorKind::ValidationError:
      return "validation";
    case ErrorKind::DatabaseError:
      return "database";
    case ErrorKind::IoError:
      return "storage";
    case ErrorKind::Conflict:
      return "conflict";
    case ErrorKind::AuthenticationError:
    case ErrorKind::MfaRequired:
      return "authentication";
    case ErrorKind::AuthorizationError:
      return "authorization";
    case ErrorKind::CryptoError:
      return "cryptography";
    case ErrorKind::ContractMismatch:
      return "contract";
    case ErrorKind::ExecutionBlocked:
      return "execution-blocked";
    case ErrorKind::SessionExpired:
      return "session-expired";
    case ErrorKind::SecondaryPasswordRequired:
      return "secondary-password-required";
    case ErrorKind::OutcomeUnknown:
      return "storage";
  }
  return "storage";
}

bool restore_test_due(const records::DeepVerifyStatus& status, std::uint64_t now_ms,
                      std::uint32_t interval_days) {
  if (interval_days == 0) return false;
  if (!status.last_run_epoch_ms) return true;
  const std::uint64_t last = *status.last_run_epoch_ms;
  if (last > now_ms) return true;  // the clock went back
  return now_ms - last >= static_cast<std::uint64_t>(interval_days) * 86'400'000ull;
}

RestoreTestOutcome run_scheduled_restore_test(const RestoreTestRequest& request) {
  const std::uint32_t interval = request.interval_days.value_or(kDefaultDeepVerifyDays);
  const std::uint64_t now = request.now_ms ? request.now_ms() : wall_ms();
  if (!restore_test_due(read_deep_verify_status(request.data_folder), now, interval))
    return RestoreTestNotRun{};
  const auto backup = newest_complete_backup(request.series_folder);
  if (!backup) return RestoreTestNotRun{};

  records::RestoreVerificationReport report;
  try {
    // Extraction into a "__kdbk_verify_*" scratch folder of `backups`, the checks on its own
    // pool, and the removal of the scratch folder on every path.
    report =
        verify_portable_backup(*backup, request.passphrase, request.data_folder, *request.recount);
  } catch (const AppError& error) {
    if (error.kind() == ErrorKind::ValidationError) {
      scheduler_logger()->warn(
          "scheduled restore test skipped: the stored passphrase does not open the newest complete "
          "backup; it will "
          "be retried");
    } else {
      scheduler_logger()->warn(
          "scheduled restore test could not run to its end; nothing was recorded and it runs again "
          "after the next "
          "scheduled backup category={}",
          app_error_category_word(error.kind()));
    }
    return error;
  }
  try {
    write_status_file(request.data_folder / "backups" / kDeepVerifyStatusFile,
                      records::DeepVerifyStatus{now, report});
  } catch (const AppError& error) {
    logger()->warn("backup restore-test status not saved cause={}", error.text());
  }
  if (request.vault_pool) {
    append_audit(
        *request.vault_pool, "backup_extract", "scheduler",
        "scheduled restore test of the newest complete backup: " + report_summary_line(report));
  }
  return report;
}

void run_post_restore_verification(const fs::path& data_folder,
                                   const std::shared_ptr<db::Pool>& pool,
                                   db::tag_stats_fill::TotalsRecount& recount,
                                   std::chrono::milliseconds initial_delay,
                                   const RetryPause& pause) {
  std::this_thread::sleep_for(initial_delay);
  const fs::path backups = data_folder / "backups";
  const fs::path marker = backups / kRestoreVerifyMarker;
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;

  const auto start = std::chrono::steady_clock::now();
  records::RestoreVerificationReport report = not_checked_report("restored");
  std::optional<RestoreCheckPhase> timed_out;
  {
    CheckAcquisition acquired = acquire_for_check(*pool, RestoreCheckPhase::SchemaVersion, pause);
    if (acquired.gave_up) {
      timed_out = RestoreCheckPhase::SchemaVersion;
    } else if (acquired.connection) {
      try {
        report.schema_version = acquired.connection->query_one<std::int64_t>(
            "SELECT COALESCE(MAX(version), 0) FROM _schema_migrations");
      } catch (const AppError&) {
        report.schema_version = 0;
      }
    }
  }
  if (!timed_out) timed_out = verify_restored_database(*pool, data_folder, report, pause);
  if (!timed_out) timed_out = tag_stats_status(*pool, report, true, recount, pause);
  if (!timed_out) {
    std::optional<db::Key32> key;
    try {
      key = db::load_audit_key(data_folder);
    } catch (const AppError&) {
      key.reset();  // unreadable: the chain stays "not_checked"
    }
    if (key) timed_out = verify_restored_audit_chain(*pool, report, *key, pause);
  }
  report = finish_report(std::move(report), start);

  if (pool->is_closed()) {
    logger()->warn(
        "post-restore verification interrupted by a stop; it runs again at the next start");
    return;
  }
  if (timed_out) {
    logger()->warn(
        "post-restore verification could not get a database connection in time; it wrote no report "
        "and runs again "
        "at the next start phase={} attempts={}",
        restore_check_phase_name(*timed_out), kRestoreCheckAcquireAttempts);
    return;
  }
  try {
    write_status_file(backups / kLastRestoreReportFile, report);
  } catch (const AppError& error) {
    logger()->warn("post-restore verification report not saved cause={}", error.text());
  }
  append_audit(*pool, "backup_restore", "system",
               "post-restore verification: " + report_summary_line(report));
  if (report.ok) {
    logger()->info("post-restore verification passed");
  } else {
    logger()->error("post-restore verification found problems; see Settings > Backup problems={}",
                    report.problems.size());
  }
  ::unlink(marker.c_str());
}

}  // namespace keldrin::storage
