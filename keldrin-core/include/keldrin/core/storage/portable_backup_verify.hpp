#pragma once
// The restore test of a portable backup: the backup is extracted into a scratch folder of
// the data folder's "backups" folder, its database opened there and judged by the restore
// checks (schema version first), and the scratch folder removed. Holds the backup gate for
// the whole run, so no sweep removes its scratch meanwhile.
//
// Blocking: run it on a worker thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "keldrin/core/db/key32.hpp"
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

// The extraction step of the restore test: verify_backup_by_extraction into
// `backups_folder`.
ExtractedBackup extract_portable_backup(const std::string& backup_path,
                                        const std::string& passphrase,
                                        const std::string& backups_folder);

// The schema-version phase: a database whose applied migrations go beyond this build's
// cannot be restored by it (the same problem as a header that says so, listed once).
std::optional<RestoreCheckPhase> check_restored_schema_version(
    db::Pool& pool, records::RestoreVerificationReport& report, const RetryPause& pause = {});

// The checks of the restore test in their order: schema version, then run_restore_checks.
std::optional<RestoreCheckPhase> run_backup_restore_checks(
    db::Pool& pool, const std::filesystem::path& scratch,
    records::RestoreVerificationReport& report, const std::optional<db::Key32>& audit_key,
    db::tag_stats_fill::TotalsRecount& recount, const RetryPause& pause = {});

// The whole restore test of the backup at `backup_path` (see open_backup_database).
records::RestoreVerificationReport verify_portable_backup(
    const std::filesystem::path& backup_path, std::string_view passphrase,
    const std::filesystem::path& data_folder, db::tag_stats_fill::TotalsRecount& recount);

}  // namespace keldrin::storage
