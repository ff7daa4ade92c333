#pragma once
// The companion files of a database file D during its conversion from plain SQLite to
// SQLCipher, and the operations that keep them safe:
//   D.migrating-lock  lock file between processes (never deleted; its flock excludes)
//   D.enc-tmp         the encrypted copy while it is written and checked
//   D.migrating-old   the plaintext database after the first rename of the swap
//   D-wal, D-shm, D-journal  SQLite's side files
// recover_interrupted_migration turns any stop of a conversion back into one whole database
// at D. Deletes and renames retry for a bounded time, because antivirus, backup and sync tools
// hold files open for short moments.
//
// All operations block; they keep no state and are safe on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/platform/file_lock.hpp"

namespace keldrin::db {

// The kinds of failed database file operations. The message of each is its text, ": " and
// "<redacted>"; the path and the system error never appear.
enum class DbFileOperation {
  NoDatabase,
  PresenceUnverified,
  ExportTargetCreation,
  EncryptedAttach,
  PlaintextAttach,
  LiveProbe,
  RecoveryCopyProbe,
  RecoveryCopyRestore,
  PlaintextCopyCleanup,
  MigrationCheckpoint,
  BackupCheckpoint,
  BootHeal,
};

std::string_view db_file_operation_text(DbFileOperation operation);
// "<text>: <redacted>"
std::string db_file_operation_message(DbFileOperation operation);

// D with the suffix appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// true when the file begins with "SQLite format 3" and a zero byte; false for anything else,
// a shorter file included. Throws IoError "open db for header check: <system text>" when the
// file cannot be opened.
bool plaintext_probe(const std::filesystem::path& database);

// The exclusive lock on D.migrating-lock, or nullopt when another holder has it. Throws
// IoError "open migration lock: <system text>".
std::optional<platform::FileLock> migrating_lock(const std::filesystem::path& database);

// Brings D back to one whole database after a conversion that stopped between its steps:
//   D absent, D.migrating-old present  -> move it back to D (never over a D that appeared),
//                                         then delete D.enc-tmp
//   D present, D.migrating-old present -> delete D.migrating-old (a failure is logged and the
//                                         next open tries again), then D.enc-tmp
//   D present, no D.migrating-old      -> delete D.enc-tmp
//   neither                            -> nothing
// Throws IoError (LiveProbe, RecoveryCopyProbe, RecoveryCopyRestore).
void recover_interrupted_migration(const std::filesystem::path& database);

// Creates a new empty file that must not exist yet. Throws IoError
// "Database export target creation failed: <redacted>".
void create_export_target(const std::filesystem::path& path);

// Up to 10 attempts 50 ms apart; a missing file is success. Throws the last OsError.
void remove_file_with_retries(const std::filesystem::path& path);
// Retries for up to 5 s with waits of 50 ms growing by 1.5× up to 500 ms. Replaces an
// existing target. Throws the last OsError.
void rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, never replacing: a taken target stops at once with AlreadyExistsError.
void rename_no_replace_with_retries(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Owns a temporary plaintext database file (a backup's export copy). Releasing it deletes the
// file and its -wal, -shm and -journal side files. A delete that still fails after its retries
// is written to the leftover list given at construction, which open_database works through
// at every open, so plaintext patient data left behind by a held file is deleted at a later
// start instead of only being mentioned in a log. The list lies in the data folder's "db"
// folder and names each copy relative to the data folder, one per line; only a portable
// backup's snapshot ("backups/.kdbk-export-<16 hex digits>.tmpdb") is ever listed, and a
// file of another name that cannot be deleted is only logged.
class TempDatabaseFile {
 public:
  TempDatabaseFile(std::filesystem::path file, std::filesystem::path leftover_list);
  TempDatabaseFile(TempDatabaseFile&& other) noexcept;
  TempDatabaseFile& operator=(TempDatabaseFile&& other) noexcept;
  TempDatabaseFile(const TempDatabaseFile&) = delete;
  TempDatabaseFile& operator=(const TempDatabaseFile&) = delete;
  ~TempDatabaseFile();

  const std::optional<std::filesystem::path>& path() const noexcept { return file_; }
  // Deletes now; later calls do nothing.
  void release() noexcept;
  // The owner keeps the file (it was moved into place); nothing is deleted.
  void disarm() noexcept;

 private:
  std::optional<std::filesystem::path> file_;
  std::filesystem::path leftover_list_;
};

// The leftover list beside a vault database: D.plaintext-leftovers.
std::filesystem::path plaintext_leftover_list(const std::filesystem::path& database);

// Deletes every file named in the database's leftover list (each with its side files; links
// are removed as links, never followed) and keeps only the names still present; the list goes
// once it is empty. An entry that is not a snapshot name relative to the data folder (D's
// folder's parent), or a "backups" folder that is a link, is skipped with a warning and
// dropped: the list never makes this delete anything else. Runs under D.migrating-lock and
// skips when another process holds it. Answers how many files remain. Never throws: failures
// are logged and retried next time.
std::size_t retry_plaintext_leftovers(const std::filesystem::path& database);

}  // namespace keldrin::db
