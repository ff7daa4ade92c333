#pragma once
// The restore test of a portable backup: could this build restore it, and is what it holds
// sound? The backup is unpacked into a scratch folder of its own under the data folder's
// "backups" folder, the unpacked database is opened read-only through a private pool of one
// connection (never the vault's pool), the restore checks run on it, and the answer is a
// RestoreVerificationReport. The scratch folder holds the clinic's records in plain form and
// is deleted before the test returns.
//
// The test records nothing itself (no audit entry, no file, no row in the vault) and takes
// no lock of its own: it works on its own copy, so the vault stays usable meanwhile. Safe to
// run from any number of threads at once; each run has its own scratch folder and pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

// Scratch folders of restore tests are this prefix and 16 lowercase hexadecimal digits. The
// stale-scratch sweep of the backup writer recognises them by it, so it must not change.
inline constexpr std::string_view kVerifyScratchPrefix = "__kdbk_verify_";
// The unpacked database at the top of a scratch folder.
inline constexpr std::string_view kScratchDatabaseName = "keldrin.db";

// The extraction's answer to a wrong passphrase (ValidationError kWrongBackupPassphraseText,
// ErrorDetail::WrongPassphrase); the restore test returns it unchanged instead of a report.
inline constexpr std::string_view kWrongBackupPassphraseText = kWrongPassphraseText;
AppError wrong_backup_passphrase_error();

// Problems the restore test itself adds to a report.
inline constexpr std::string_view kBackupCouldNotBeOpenedPrefix =
    "the backup could not be opened: ";
inline constexpr std::string_view kBackupDamagedProblem =
    "the backup file could not be read or failed authentication: it is damaged, truncated or was "
    "modified";
inline constexpr std::string_view kBackupTooNewProblem =
    "the backup was made by a newer version of Keldrin; this version cannot restore it (update "
    "Keldrin first)";
inline constexpr std::string_view kBackupWithoutDatabaseProblem = "the backup carries no database";
inline constexpr std::string_view kBackupDatabaseDoesNotOpenProblem =
    "the backup's database does not open";

// The error when the extraction ended without an answer (it crashed).
inline constexpr std::string_view kVerificationWorkerFailedText =
    "backup verification worker failed";
// Prefix of the error when a phase of the checks got no connection in time.
inline constexpr std::string_view kRestoreTestNotFinishedPrefix = "restore test not finished: ";
// How many times each phase of the checks asks the pool for its connection before it gives up.
inline constexpr int kRestoreCheckAcquireAttempts = 3;

// "__kdbk_verify_" and the 16 lowercase hexadecimal digits of 8 random bytes from the
// operating system. Throws CryptoError when the random source fails.
std::string new_verify_scratch_name();

// The phases of the restore checks, in the order they run. The numbers are what a phase is
// reported as; the names are what logs and messages show.
enum class RestoreCheckPhase : int {
  SchemaVersion = 0,
  IntegrityCheck = 1,
  ForeignKeyCheck = 2,
  RowCounts = 3,
  Documents = 4,
  LibraryDocuments = 5,
  TagTotals = 6,
  AuditChain = 7,
};
// The name the verification code knows the phases by.
using VerificationPhase = RestoreCheckPhase;

// "schema_version" … "audit_chain".
std::string_view restore_check_phase_name(RestoreCheckPhase phase);
// "the verification could not get a database connection in time (phase <name>); it gave no
// verdict"
std::string restore_check_phase_text(RestoreCheckPhase phase);

// What the extraction of a backup hands over. The scratch folder exists and belongs to the
// caller, who deletes it.
struct ExtractedBackup {
  std::filesystem::path scratch_dir;
  std::string backup_kind;                 // as the backup's header names it
  std::int64_t source_schema_version = 0;  // the highest migration of the vault that made it
  std::uint64_t entry_count = 0;           // entries unpacked
  std::optional<db::Key32> audit_key;      // present when the backup carries one
};

// Unpacks a backup (path, passphrase, backups folder) into a new scratch folder named with
// new_verify_scratch_name() inside the backups folder. Blocking. Fails with an AppError after
// removing any scratch folder it made; a wrong passphrase is a ValidationError
// kWrongBackupPassphraseText.
using BackupExtraction =
    std::function<ExtractedBackup(const std::string& backup_path, const std::string& passphrase,
                                  const std::string& backups_folder)>;

// The restore checks on the unpacked database: takes the pool open on it, the scratch folder
// (which holds the stored files), the report to fill and the audit key when the backup
// carries one. Every finding goes into the report. Answers nullopt when every phase it was
// to run has run, or the phase that got no connection after kRestoreCheckAcquireAttempts
// attempts, at which point it stopped.
using RestoreChecks = std::function<std::optional<RestoreCheckPhase>(
    db::Pool& pool, const std::filesystem::path& scratch_dir,
    records::RestoreVerificationReport& report, const std::optional<db::Key32>& audit_key)>;

// The two neighbours the restore test drives: the backup format's extraction and the
// verification's checks.
struct RestoreTestSteps {
  BackupExtraction extract;
  RestoreChecks check;
};

// Runs the restore test of the backup at `backup_path`, working inside `backups_folder`.
// Answers a report whenever the test reached a verdict, good or bad (`ok` exactly when it
// lists no problem). Throws only when it did not:
//  - ValidationError kWrongBackupPassphraseText, unchanged from the extraction;
//  - IoError kVerificationWorkerFailedText when the extraction crashed;
//  - DatabaseError kRestoreTestNotFinishedPrefix + restore_check_phase_text(phase) when a
//    phase of the checks got no connection in time (the report is discarded).
// After every outcome but a crashed extraction, no scratch folder of this test is left
// (unless deleting it failed; backup_scratch_cleanup then logs and the sweep takes it later).
// Blocking: run it on a worker thread.
records::RestoreVerificationReport open_backup_database(const std::string& backup_path,
                                                        const std::string& passphrase,
                                                        const std::string& backups_folder,
                                                        const RestoreTestSteps& steps);

}  // namespace keldrin::storage
