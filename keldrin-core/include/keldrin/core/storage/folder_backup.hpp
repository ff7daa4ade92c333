#pragma once
// Folder backups: a published copy of the data folder under its `backups` folder, with a
// consistent database snapshot taken on a live pooled connection ("VACUUM INTO"), the patient
// files, library, template files and configuration, and the audit-chain receipts that travel
// with the database. The copy is built in a staging folder ("__kd_backup_tmp_…"), marked
// complete as its last write, and published by one rename. Stored files stay in the envelope
// the file store keeps them in. Nothing serialises two backups here; that is the caller's.
// Blocking: run on a worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

inline constexpr std::string_view kStagingPrefix = "__kd_backup_tmp_";
inline constexpr std::string_view kSchemaMarker = ".kd-backup-schema";
inline constexpr std::string_view kCompleteMarker = ".kd-backup-complete";
// Staging folders nobody has written to for this long belong to no running backup.
inline constexpr std::chrono::seconds kStagingSweepAge{21'600};
// Name candidates per second: the bare name and "_2" … "_10".
inline constexpr int kNameCandidates = 10;

// Copies a tree file by file (flushing each copy); links are copied as links, never followed.
// Throws IoError with the system's text.
void copy_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// Sum of the sizes of every entry below; links count their own length. Throws IoError.
std::uint64_t folder_tree_size(const std::filesystem::path& folder);
// fsync of an existing file; every failure ignored.
void flush_file_to_disk(const std::filesystem::path& file);

struct SnapshotInventory {
  struct Document {
    std::string id, patient_id, stored_filename;
  };
  struct LibraryDocument {
    std::string id, stored_filename;
  };
  std::vector<Document> documents;
  std::vector<LibraryDocument> library_documents;
  std::vector<std::string> document_templates;
  std::int64_t schema_version = 0;
};

// "VACUUM INTO" the staged path on one pooled connection, then reads the inventory through
// "ATTACH DATABASE ? AS kdsnap" on that connection. Throws DatabaseError "backup: …".
SnapshotInventory snapshot_database(db::Pool& pool, const std::filesystem::path& staged_database);

// Test seams and the clock of a folder backup.
struct FolderBackupHooks {
  util::Clock now;                       // UTC time of the final name; the system clock when empty
  std::function<void()> after_snapshot;  // runs between the snapshot and the file copies
};

struct StageOutcome {
  std::optional<std::int64_t> schema_stamp;
  std::optional<SnapshotInventory> inventory;
  std::uint64_t missing = 0;
};
// Fills an empty staging folder (snapshot mode with a pool, file-copy mode without) and writes
// the completion marker last. Throws the refusals of a backup that would leave data out.
StageOutcome stage_folder_backup(const std::filesystem::path& data_folder,
                                 const std::filesystem::path& staging,
                                 const std::shared_ptr<db::Pool>& pool,
                                 const FolderBackupHooks& hooks = {});

struct StagingVerdict {
  enum class Kind { Remove, Absent, Keep };
  Kind kind = Kind::Absent;
  std::string
      reason;  // Keep: "not-a-staging-name", "undetermined", "link", "not-a-directory", "complete"
};
StagingVerdict classify_staging_folder(const std::filesystem::path& backups, std::string_view name);
void remove_cancelled_staging(const std::filesystem::path& backups, const std::string& name,
                              int attempts, std::chrono::milliseconds pause);
// Removes "__kd_backup_tmp_*" entries whose newest write (theirs or anything below) is at least
// `min_age` old; links are removed as links. Failures ignored.
void sweep_aged_staging(
    const std::filesystem::path& backups, std::chrono::seconds min_age,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Owns a run's staging folder: on release (every way out of the run) it removes the folder on
// a thread of its own unless it must stay (complete, a link, undeterminable).
class StagingGuard {
 public:
  StagingGuard(std::filesystem::path backups, std::string name);
  ~StagingGuard();
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  std::filesystem::path backups_;
  std::string name_;
};

// Creates, fills and publishes one folder backup of `data_folder` ("backup_full_YYYYMMDD_HHMMSS",
// then "_2" … "_10"). `pool` absent: file-copy mode.
records::BackupResult create_folder_backup(const std::filesystem::path& data_folder,
                                           const std::shared_ptr<db::Pool>& pool,
                                           const FolderBackupHooks& hooks = {});

// The published folder backups, newest first.
std::vector<records::BackupInfo> list_folder_backups(const std::filesystem::path& data_folder);

// The receipts that travel with the database (`secure/*.receipt`): copies every one from
// `from_secure` into `to_secure` (created when there is one). Answers how many were copied.
// Throws IoError. Links are never followed.
std::size_t copy_receipts(const std::filesystem::path& from_secure,
                          const std::filesystem::path& to_secure);

}  // namespace keldrin::storage
