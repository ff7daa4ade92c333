#include "keldrin/core/storage/portable_backup_verify.hpp"

#include <algorithm>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_scratch.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/storage/restore_checks.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;

ExtractedBackup extract_portable_backup(const std::string& backup_path,
                                        const std::string& passphrase,
                                        const std::string& backups_folder) {
  TrialExtraction trial = verify_backup_by_extraction(backup_path, passphrase, backups_folder);
  ExtractedBackup extracted;
  extracted.scratch_dir = std::move(trial.scratch_folder);
  extracted.backup_kind = std::move(trial.backup_kind);
  extracted.source_schema_version = trial.source_schema_version;
  extracted.entry_count = trial.restored_entry_count;
  extracted.audit_key = std::move(trial.audit_key);
  return extracted;
}

std::optional<RestoreCheckPhase> check_restored_schema_version(
    db::Pool& pool, records::RestoreVerificationReport& report, const RetryPause& pause) {
  CheckAcquisition acquired = acquire_for_check(pool, RestoreCheckPhase::SchemaVersion, pause);
  if (acquired.gave_up) return RestoreCheckPhase::SchemaVersion;
  // A database that cannot even say its version is judged by the integrity phase next.
  if (!acquired.connection) return std::nullopt;
  std::int64_t version = 0;
  try {
    version = acquired.connection
                  ->query_optional<std::int64_t>("SELECT MAX(version) FROM _schema_migrations")
                  .value_or(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (version > db::MIGRATOR().highest_version()) {
    report.restorable_by_this_version = false;
    if (std::find(report.problems.begin(), report.problems.end(), kBackupTooNewProblem) ==
        report.problems.end()) {
      report.problems.emplace_back(kBackupTooNewProblem);
    }
  }
  return std::nullopt;
}

std::optional<RestoreCheckPhase> run_backup_restore_checks(
    db::Pool& pool, const fs::path& scratch, records::RestoreVerificationReport& report,
    const std::optional<db::Key32>& audit_key, db::tag_stats_fill::TotalsRecount& recount,
    const RetryPause& pause) {
  if (auto phase = check_restored_schema_version(pool, report, pause)) return phase;
  return run_restore_checks(pool, scratch, report, audit_key, recount, pause);
}

records::RestoreVerificationReport verify_portable_backup(
    const fs::path& backup_path, std::string_view passphrase, const fs::path& data_folder,
    db::tag_stats_fill::TotalsRecount& recount) {
  const BackupGateHold gate = hold_backup_gate();
  RestoreTestSteps steps;
  steps.extract = extract_portable_backup;
  steps.check = [&recount](db::Pool& pool, const fs::path& scratch,
                           records::RestoreVerificationReport& report,
                           const std::optional<db::Key32>& audit_key) {
    return run_backup_restore_checks(pool, scratch, report, audit_key, recount);
  };
  return open_backup_database(backup_path.string(), std::string(passphrase),
                              backups_dir_name(data_folder).string(), steps);
}

}  // namespace keldrin::storage
