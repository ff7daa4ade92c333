#include "keldrin/core/storage/scheduled_backup.hpp"

#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/storage/backup_failure_record.hpp"
#include "keldrin/core/storage/backup_mirror.hpp"
#include "keldrin/core/storage/backup_status.hpp"

namespace keldrin::storage {
namespace {

void append_scheduler_audit(db::Pool& pool, std::string action, std::string details) {
  audit::NewAuditEntry entry;
  entry.action = std::move(action);
  entry.entity_type = "database";
  entry.username = "scheduler";
  entry.details = std::move(details);
  try {
    audit::log_action(pool, entry);
  } catch (const AppError&) {
    // Best effort: log_action has logged the failure; the backup stands.
  }
}

}  // namespace

ScheduledBackupResult run_scheduled_backup(const ScheduledBackupRequest& request) {
  try {
    if (!config::is_setup_complete(*request.pool)) return ScheduledBackupNotRun{};
  } catch (const AppError&) {
    return ScheduledBackupNotRun{};
  }
  BackupSeriesRequest series;
  series.data_folder = request.data_folder;
  series.passphrase = request.passphrase;
  series.destination = request.destination;
  series.database_pool = request.pool;
  series.database_key = request.database_key;
  series.file_keys = request.file_keys;
  series.keep = request.retention.value_or(0);
  series.differential = is_differential_mode(request.mode);
  series.free_space = request.free_space;
  series.now = request.now;
  // The metrics page reports runs that failed in a row, an unexpected exception included.
  const auto ended = [&](bool succeeded) {
    record_scheduled_backup_run(succeeded, request.now ? request.now() : util::utc_now_millis());
  };
  auto result = [&] {
    try {
      return run_backup_series(series);
    } catch (...) {
      ended(false);
      throw;
    }
  }();
  ended(std::holds_alternative<BackupSeriesOutcome>(result));
  if (auto* failure = std::get_if<BackupSeriesFailure>(&result)) return std::move(*failure);
  BackupSeriesOutcome outcome = std::get<BackupSeriesOutcome>(std::move(result));

  outcome.kit_copied = copy_recovery_kit_beside_backups(request.data_folder, request.destination);
  append_scheduler_audit(*request.pool, "backup_export", scheduled_run_summary(outcome));

  if (request.mirror_folder) {
    std::string details;
    try {
      MirrorRequest mirror{
          request.data_folder,          request.destination, *request.mirror_folder,
          request.inbox_folder,         outcome.file_name,   request.passphrase,
          request.retention.value_or(0)};
      details = mirror_outcome_summary(mirror_scheduled_backup(mirror));
    } catch (const std::exception&) {
      details =
          "mirror copy of the scheduled backup FAILED (unknown); the primary backup is unaffected";
    }
    append_scheduler_audit(*request.pool, "backup_export", details);
  }
  if (request.recount != nullptr) {
    RestoreTestRequest test;
    test.data_folder = request.data_folder;
    test.series_folder = request.destination;
    test.passphrase = request.passphrase;
    test.vault_pool = request.pool;
    test.interval_days = request.deep_verify_every_days;
    test.recount = request.recount;
    (void)run_scheduled_restore_test(test);
  }
  return outcome;
}

}  // namespace keldrin::storage
