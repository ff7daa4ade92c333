#pragma once
// Writes one portable backup file from a plaintext database snapshot and the vault's
// stored files, each stored file going in as its plaintext under the backup's own key. The
// file is written under "<destination>.part", flushed and synced, and renamed into place;
// no failure leaves the ".part" file or a partial destination. A store file that vanishes
// between the walk and its turn makes the call answer its name (MissingSources) instead of
// a file, so that the caller can retry without it.
//
// Blocking, one call per thread; it touches no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/backup_sources.hpp"
#include "keldrin/core/storage/backup_streamed_entry.hpp"

namespace keldrin::storage {

enum class PortableBackupKind { Full, Differential };

struct PortableBackupWriteRequest {
  std::filesystem::path data_folder;        // root of the store and of the entry names
  std::filesystem::path database_snapshot;  // plaintext SQLite copy
  // The vault's full file-key set (current and previous keys), borrowed for the call; every
  // stored file goes in as its plaintext. nullptr: the store keeps its files in plain.
  const FileKeySet* file_keys = nullptr;
  // Overrides how stored files turn into plaintext (takes precedence over file_keys).
  const StoredPlaintextSource* stored_files = nullptr;
  std::string passphrase;  // used exactly as given
  std::filesystem::path destination;
  PortableBackupKind kind = PortableBackupKind::Full;
  std::optional<std::string> base_file;
  std::optional<NameSet> carried_names;   // differential: the store names to carry
  std::optional<NameSet> base_names;      // differential: the names the base holds
  std::optional<NameSet> vanished_names;  // differential: base names whose files are gone
  std::optional<db::Key32> audit_key;
  std::int64_t source_schema_version = 0;
  std::optional<std::string> baseline;  // BaselineJson text carried as kdbackup/baseline.json
  std::optional<std::string> base_digest;
  NameSet pruned_patients;  // patients whose files must stay out
  // The destination volume's file-system name as tests set it; unset: asked of the system.
  std::optional<std::optional<std::string>> destination_file_system;
};

struct PortableBackupWriteOutcome {
  bool written = false;
  std::uint64_t bytes_written = 0;           // the finished file's length
  std::uint64_t entry_count = 0;             // streamed entries: the database and the store files
  std::vector<std::string> missing_sources;  // when not written: names that vanished
};

// Besides the clinic folders, the vault files that travel with the database: the audit
// chain receipts "secure/*.receipt" (without them a restored vault's chain does not verify).
void collect_vault_companion_sources(const std::filesystem::path& data_folder,
                                     std::vector<BackupSource>& out);

// Throws AppError: CryptoError from the key derivation, ValidationError for a destination
// whose file system cannot hold the file, for the header-size limit (kHeaderTooLargeText),
// IoError for file failures (messages name no path).
PortableBackupWriteOutcome write_portable_backup_file(const PortableBackupWriteRequest& request);

}  // namespace keldrin::storage
