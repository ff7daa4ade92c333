#pragma once
// Making one portable backup of the running vault: a plaintext snapshot of the database
// (sqlcipher_export on a connection of its own, the vault staying usable), reconciled with
// the store files that will really be in the backup, then the writer, retried when store
// files vanish mid-write (three writes at most). The snapshot is removed when the call
// ends, whatever the outcome. The call holds the backup gate for its whole run.
//
// Blocking: run it on a worker thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/portable_backup_writer.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

inline constexpr std::string_view kBackupPassphraseRequiredText =
    "A backup passphrase is required.";
// Writes in all before vanishing files abort the backup.
inline constexpr int kMaxBackupWrites = 3;

struct PortableBackupRequest {
  std::optional<std::string> base_file;
  std::optional<std::string> base_digest;
  std::filesystem::path data_folder;
  std::shared_ptr<db::Pool> live_pool;
  std::string passphrase;
  std::filesystem::path destination;
  // The vault's full file-key set, borrowed for the call (nullptr: the store keeps plain
  // files).
  const FileKeySet* file_keys = nullptr;
  // Overrides how stored files turn into plaintext (tests).
  const StoredPlaintextSource* stored_files = nullptr;
  // Present when the vault database is encrypted.
  std::optional<db::Key32> database_key;
  std::optional<NameSet> change_set;
  std::optional<NameSet> base_names;
  std::optional<BaselineStamps> baseline_stamps;
  PortableBackupKind kind = PortableBackupKind::Full;
};

struct PortableBackupSummary {
  std::uint64_t bytes_written = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t pruned_deleted_documents = 0;
  std::uint64_t missing_source_documents = 0;
};
// {"bytesWritten":…,"entryCount":…,"durationMs":…,"prunedDeletedDocuments":…,"missingSourceDocuments":…}
std::string portable_backup_summary_json(const PortableBackupSummary& summary);

PortableBackupSummary build_portable_backup(const PortableBackupRequest& request);

struct SnapshotReconcileOutcome {
  std::vector<std::pair<std::string, std::string>> missing_originals;  // (row id, stored file name)
  NameSet live_vanished_paths;
  NameSet pruned_patient_ids;
  std::uint64_t pruned_row_count = 0;
};

// Deletes from the snapshot the document, library and patient rows whose files the backup
// does not hold and that are gone from the live vault; reports the live rows without a
// file. Reads the live pool only. DatabaseError "backup snapshot reconcile: …".
SnapshotReconcileOutcome reconcile_backup_snapshot(db::Pool& snapshot, db::Pool& live,
                                                   const NameSet& carried_paths,
                                                   const std::optional<NameSet>& base_paths,
                                                   const NameSet& vanished_base_paths);

}  // namespace keldrin::storage
