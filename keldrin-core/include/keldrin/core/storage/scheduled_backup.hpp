#pragma once
// One scheduled backup: the series run, the recovery-kit copy, the audit entries, the mirror
// copy when a mirror folder is configured, and the restore test when it is due. Only the
// series outcome goes back to the scheduler; the mirror and the restore test report through
// the audit trail, the log and their status files. The caller holds the backup permit for the
// whole run. Blocking: run on a worker thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "keldrin/core/storage/backup_schedule.hpp"

namespace keldrin::db {
class Pool;
namespace tag_stats_fill {
class TotalsRecount;
}
}  // namespace keldrin::db

namespace keldrin::storage {

struct ScheduledBackupRequest {
  std::filesystem::path data_folder;
  std::shared_ptr<db::Pool> pool;
  std::optional<db::Key32> database_key;
  // The vault's full file-key set (nullptr for a vault that stores plain files).
  const FileKeySet* file_keys = nullptr;
  std::filesystem::path destination;
  std::string passphrase;
  std::optional<std::string> mode;         // settings `backupMode`
  std::optional<std::uint32_t> retention;  // settings `backupRetention`
  // Read from the settings file by the scheduler just before the call.
  std::optional<std::filesystem::path> mirror_folder;
  std::optional<std::filesystem::path> inbox_folder;
  std::optional<std::uint32_t> deep_verify_every_days;
  db::tag_stats_fill::TotalsRecount* recount = nullptr;  // for the restore test
  // Seams of the series run (free space, clock).
  FreeSpaceProbe free_space;
  util::Clock now;
};

struct ScheduledBackupNotRun {};
using ScheduledBackupResult =
    std::variant<ScheduledBackupNotRun, BackupSeriesFailure, BackupSeriesOutcome>;

ScheduledBackupResult run_scheduled_backup(const ScheduledBackupRequest& request);

}  // namespace keldrin::storage
