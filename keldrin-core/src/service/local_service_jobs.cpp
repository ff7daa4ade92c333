// The job operations (listing, waiting, cancelling and retrying one's jobs) and the raw-folder
// backups of the local service.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/job_records.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/jobs/owner_jobs.hpp"
#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/backup_passphrase.hpp"
#include "keldrin/core/storage/backup_schedule.hpp"
#include "keldrin/core/storage/folder_backup.hpp"
#include "keldrin/core/storage/portable_backup_verify.hpp"
#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::service {
namespace {

constexpr const char* kTaskNotFoundMessage = "Task not found";
constexpr const char* kTaskStartedMessage = "The task has already started and will finish.";
constexpr const char* kTaskFinishedMessage = "The task has already finished.";
constexpr const char* kTaskNotRetryableMessage = "Only a failed or cancelled task can be retried.";
constexpr const char* kNoBackupPassphraseMessage =
    "Enter the backup's passphrase: none is stored on this machine for scheduled backups.";
constexpr const char* kBackupFileMissingMessage = "The backup to verify is not an existing file.";
constexpr const char* kRawRestoreRefusedMessage =
    "Keldrin did not start the raw-folder restore because the clinic is open. Raw-folder restore "
    "is an offline recovery operation. Use Restore Portable Backup in Settings, or close every "
    "Keldrin process and any Keldrin AI tool server using this data folder, then run keldrin-cli "
    "backup restore --name <backup-name>.";

// A job answers the caller that queued it, or a caller who sees every job. Anything else,
// a malformed id included, answers as an unknown job, so ids of others' jobs are not told.
jobs::JobRow load_job_for_caller(db::Pool& pool, const std::string& job_id,
                                 const records::JobCaller& caller) {
  if (!util::is_canonical_uuid(job_id)) throw AppError::not_found(kTaskNotFoundMessage);
  std::optional<jobs::JobRow> row = jobs::read_job_by_id(pool, job_id);
  if (!row) throw AppError::not_found(kTaskNotFoundMessage);
  if (!caller.sees_all_jobs && row->owner_user_id != caller.user_id) {
    throw AppError::not_found(kTaskNotFoundMessage);
  }
  return std::move(*row);
}

}  // namespace

std::vector<records::Job> LocalService::wake_job_runner(
    std::vector<std::string> job_ids, std::optional<std::uint64_t> timeout_ms) const {
  // Started once per job system; a runner already alive makes this a no-op.
  (void)jobs::start_job_runner(jobs(), 2);
  std::optional<std::chrono::milliseconds> timeout;
  if (timeout_ms) timeout = std::chrono::milliseconds(*timeout_ms);
  return jobs::wait_for_jobs(timeout, *jobs(), job_ids);
}

records::Job LocalService::get_job(std::string job_id, records::JobCaller caller) const {
  return jobs::job_from_row_fields(load_job_for_caller(pool(), job_id, caller));
}

std::vector<records::Job> LocalService::list_my_jobs(records::JobCaller caller,
                                                     bool active_only) const {
  std::vector<records::Job> listed;
  for (const auto& row : jobs::list_jobs_for_owner(pool(), caller.user_id, active_only, clock())) {
    listed.push_back(jobs::job_from_row_fields(row.row));
  }
  return listed;
}

records::Job LocalService::cancel_job(std::string job_id, records::JobCaller caller) const {
  const jobs::JobRow job = load_job_for_caller(pool(), job_id, caller);
  if (job.state == "running") throw AppError::validation(kTaskStartedMessage);
  if (job.state != "queued") throw AppError::validation(kTaskFinishedMessage);
  {
    db::Connection connection = pool().acquire();
    // The state test in the statement decides: a worker that claimed the job since it was
    // read makes it change nothing. A file import that already names its document has
    // stored it and finishes rather than leave a half-made record.
    const std::int64_t changed = connection.execute(
        "UPDATE jobs SET state = 'cancelled', finished_at = ?, last_error = 'cancelled' "
        "WHERE id = ? AND state = 'queued' AND NOT (kind = 'import_file' AND CASE WHEN "
        "json_valid(payload) THEN json_extract(payload, '$.documentId') END IS NOT NULL)",
        util::format_utc_millis(clock()()), job.id);
    if (changed != 1) throw AppError::validation(kTaskStartedMessage);
  }
  if (job.kind == "import_file") {
    try {
      const jobs::ImportJobPayload payload = jobs::parse_import_job_payload(job.payload);
      jobs::remove_upload_temp(data_root(), payload.staging);
    } catch (const AppError&) {
      // An unreadable payload names no staged upload: the job stays cancelled.
    }
  }
  jobs::publish_job_state(*jobs(), job.id);
  return get_job(std::move(job_id), std::move(caller));
}

records::Job LocalService::retry_job(std::string job_id, records::JobCaller caller) const {
  const jobs::JobRow job = load_job_for_caller(pool(), job_id, caller);
  if (job.state != "failed" && job.state != "cancelled") {
    throw AppError::validation(kTaskNotRetryableMessage);
  }
  // The requeue names the states it accepts: a retry racing another one changes nothing.
  if (!jobs::requeue_job(pool(), job.id, nullptr)) {
    throw AppError::validation(kTaskNotRetryableMessage);
  }
  jobs::publish_job_state(*jobs(), job.id);
  jobs()->wake().notify_all();
  return get_job(std::move(job_id), std::move(caller));
}

// ---- Raw-folder backups --------------------------------------------------------------------

records::BackupResult LocalService::create_backup() const {
  try {
    return storage::create_folder_backup(data_root(), pool_ptr());
  } catch (const AppError& error) {
    throw storage::backup_error_message("Local backup creation", error);
  }
}

std::vector<records::BackupInfo> LocalService::list_backups() const {
  try {
    return storage::list_folder_backups(data_root());
  } catch (const AppError& error) {
    throw storage::backup_error_message("Local backup listing", error);
  }
}

void LocalService::restore_backup(std::string /*backup_name*/) const {
  throw AppError::validation(kRawRestoreRefusedMessage);
}

records::RestoreVerificationReport LocalService::verify_backup(
    std::string backup_path, std::optional<std::string> passphrase) const {
  // The caller's passphrase, else the one the scheduled backups are made with.
  if (!passphrase) passphrase = storage::read_scheduled_backup_passphrase(data_root());
  if (!passphrase) throw AppError::validation(kNoBackupPassphraseMessage);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(backup_path, ec)) {
    throw AppError::validation(kBackupFileMissingMessage);
  }
  db::tag_stats_fill::StoredTotalsRecount recount;
  return storage::verify_portable_backup(backup_path, *passphrase, data_root(), recount);
}

}  // namespace keldrin::service
