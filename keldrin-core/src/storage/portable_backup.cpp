#include "keldrin/core/storage/portable_backup.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/backup_scratch.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/redacted.hpp"

namespace keldrin::storage {

KELDRIN_JSON_RECORD(PortableBackupSummary, "PortableBackupSummary",
                    req("bytesWritten", &PortableBackupSummary::bytes_written),
                    req("entryCount", &PortableBackupSummary::entry_count),
                    req("durationMs", &PortableBackupSummary::duration_ms),
                    req("prunedDeletedDocuments", &PortableBackupSummary::pruned_deleted_documents),
                    req("missingSourceDocuments", &PortableBackupSummary::missing_source_documents))

namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::portable_backup");
}

// How long the export waits for locks held by the running vault.
constexpr auto kExportBusyBudget = std::chrono::milliseconds(10'000);

// Owns the snapshot and its SQLite companions; removes them when the call ends.
class SnapshotGuard {
 public:
  explicit SnapshotGuard(fs::path path) : path_(std::move(path)) {}
  ~SnapshotGuard() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        try {
          platform::remove_file(path_.string() + suffix);
          break;
        } catch (const AppError&) {
        }
      }
    }
  }
  SnapshotGuard(const SnapshotGuard&) = delete;
  SnapshotGuard& operator=(const SnapshotGuard&) = delete;

 private:
  fs::path path_;
};

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

void export_encrypted(const fs::path& live_database, const db::Key32& key,
                      const fs::path& snapshot) {
  std::optional<db::Connection> connection;
  try {
    connection.emplace(
        db::Connection::open(db::database_connect_options(live_database, key, true)));
  } catch (const AppError& error) {
    throw AppError::crypto("open encrypted source: " + error.message());
  }
  try {
    db::install_busy_handler(*connection, kExportBusyBudget);
    db::install_busy_handler(*connection, std::chrono::milliseconds(0));
    try {
      // The pragma answers a row whose first column says the checkpoint met a lock it could
      // not wait for; that is a failed checkpoint too.
      db::Statement checkpoint = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (checkpoint.step() && checkpoint.column_int64(0) != 0) {
        logger()->warn("Portable backup WAL checkpoint before export failed: {}; proceeding",
                       "database is locked");
      }
      while (checkpoint.step()) {
      }
    } catch (const AppError& error) {
      logger()->warn("Portable backup WAL checkpoint before export failed: {}; proceeding",
                     error.message());
    }
    db::install_busy_handler(*connection, kExportBusyBudget);
  } catch (const AppError& error) {
    throw AppError::crypto("open encrypted source: busy handler: " + error.message());
  }
  const int fd = ::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw AppError::io(
        fmt::format("Database export target creation failed: {}", util::Redacted{snapshot}));
  }
  ::close(fd);
  try {
    connection->execute_secret("ATTACH DATABASE ?1 AS plaintext KEY ''",
                               {snapshot.generic_string()});
  } catch (const AppError& error) {
    throw AppError::crypto(fmt::format("Plaintext database export target attach failed: {}",
                                       util::Redacted{snapshot}));
  }
  try {
    // The snapshot is scratch, removed on any failure: a journal and a sync per copied
    // table would only make the export take seconds instead of milliseconds.
    connection->execute_batch(
        "PRAGMA plaintext.journal_mode = OFF; PRAGMA plaintext.synchronous = OFF");
  } catch (const AppError& error) {
    logger()->debug("portable backup: snapshot journal settings not applied cause={}",
                    error.message());
  }
  try {
    db::Statement statement = connection->prepare("SELECT sqlcipher_export('plaintext')");
    while (statement.step()) {
    }
  } catch (const AppError& error) {
    throw AppError::crypto("sqlcipher_export to plaintext: " + error.message());
  }
  try {
    connection->execute_batch("DETACH DATABASE plaintext");
  } catch (const AppError& error) {
    throw AppError::crypto("detach plaintext target: " + error.message());
  }
  try {
    connection->close();
  } catch (const AppError& error) {
    throw AppError::database("close export connection: " + error.message());
  }
}

void copy_plain(db::Pool& live, const fs::path& live_database, const fs::path& snapshot) {
  try {
    db::Connection connection = live.acquire();
    connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const AppError& error) {
    logger()->warn("portable backup: WAL checkpoint failed; proceeding cause={}",
                   app_error_kind(error));
  }
  std::error_code error;
  fs::copy_file(live_database, snapshot, fs::copy_options::none, error);
  if (error) throw AppError::io("copy plaintext db: " + platform::os_error_text(error.value()));
}

std::int64_t applied_schema_version(db::Pool& pool) {
  try {
    db::Connection connection = pool.acquire();
    return connection.query_optional<std::int64_t>("SELECT MAX(version) FROM _schema_migrations")
        .value_or(0);
  } catch (const AppError&) {
    return 0;
  }
}

std::shared_ptr<db::Pool> open_snapshot_pool(const fs::path& snapshot) {
  db::ConnectOptions connect;
  connect.file = snapshot;
  connect.create_if_missing = false;
  db::PoolOptions options;
  options.max_connections = 1;
  try {
    return db::Pool::open(std::move(connect), std::move(options));
  } catch (const AppError& error) {
    throw AppError::database(error.message());
  }
}

SnapshotReconcileOutcome open_snapshot_and_reconcile(const fs::path& snapshot, db::Pool& live,
                                                     const NameSet& carried,
                                                     const std::optional<NameSet>& base_names,
                                                     const NameSet& vanished) {
  std::shared_ptr<db::Pool> pool = open_snapshot_pool(snapshot);
  SnapshotReconcileOutcome outcome =
      reconcile_backup_snapshot(*pool, live, carried, base_names, vanished);
  pool->close();
  return outcome;
}

AppError reconcile_error(std::string_view what, const AppError& error) {
  return AppError::database(
      fmt::format("backup snapshot reconcile: {}: {}", what, error.message()));
}

}  // namespace

std::string portable_backup_summary_json(const PortableBackupSummary& summary) {
  return json::to_json_text(summary);
}

SnapshotReconcileOutcome reconcile_backup_snapshot(db::Pool& snapshot, db::Pool& live,
                                                   const NameSet& carried_paths,
                                                   const std::optional<NameSet>& base_paths,
                                                   const NameSet& vanished_base_paths) {
  struct DocumentRow {
    std::string id, patient_id, stored_filename;
  };
  struct LibraryRow {
    std::string id, stored_filename;
  };
  std::vector<DocumentRow> documents;
  std::vector<LibraryRow> library;
  std::unordered_set<std::string> snapshot_patients;
  std::unordered_set<std::string> live_patients;
  {
    db::Connection connection = snapshot.acquire();
    try {
      db::Statement statement =
          connection.prepare("SELECT id, patient_id, stored_filename FROM documents");
      while (statement.step()) {
        documents.push_back(
            {statement.column_text(0), statement.column_text(1), statement.column_text(2)});
      }
    } catch (const AppError& error) {
      throw reconcile_error("read documents", error);
    }
    try {
      db::Statement statement =
          connection.prepare("SELECT id, stored_filename FROM library_documents");
      while (statement.step())
        library.push_back({statement.column_text(0), statement.column_text(1)});
    } catch (const AppError& error) {
      library.clear();
      logger()->debug("backup snapshot reconcile: library document inventory unavailable cause={}",
                      error.message());
    }
    try {
      db::Statement statement = connection.prepare("SELECT id FROM patients");
      while (statement.step()) snapshot_patients.insert(statement.column_text(0));
    } catch (const AppError& error) {
      throw reconcile_error("read patients", error);
    }
  }
  try {
    db::Connection connection = live.acquire();
    db::Statement statement = connection.prepare("SELECT id FROM patients");
    while (statement.step()) live_patients.insert(statement.column_text(0));
  } catch (const AppError& error) {
    throw reconcile_error("live patients", error);
  }
  std::vector<std::string> deleted_patients;
  for (const std::string& id : snapshot_patients) {
    if (!live_patients.contains(id)) deleted_patients.push_back(id);
  }
  const std::unordered_set<std::string> deleted_set(deleted_patients.begin(),
                                                    deleted_patients.end());

  SnapshotReconcileOutcome outcome;
  std::vector<std::string> document_prunes;
  std::vector<std::string> library_prunes;
  const auto classify = [&](const std::string& id, const std::string& stored,
                            const std::string& path, std::string_view question,
                            std::string_view failure, std::vector<std::string>& prunes) {
    if (carried_paths.contains(path)) return;
    const bool vanished = vanished_base_paths.contains(path);
    if (!vanished && base_paths && base_paths->contains(path)) return;
    bool is_live = false;
    try {
      db::Connection connection = live.acquire();
      is_live = connection.query_optional<std::int64_t>(question, id).has_value();
    } catch (const AppError& error) {
      throw reconcile_error(failure, error);
    }
    if (!is_live) {
      prunes.push_back(id);
      return;
    }
    if (vanished) outcome.live_vanished_paths.insert(path);
    outcome.missing_originals.emplace_back(id, stored);
  };
  for (const DocumentRow& row : documents) {
    if (deleted_set.contains(row.patient_id)) continue;
    classify(row.id, row.stored_filename,
             "patients/" + row.patient_id + "/originals/" + row.stored_filename,
             "SELECT 1 FROM documents WHERE id = ?", "live check", document_prunes);
  }
  for (const LibraryRow& row : library) {
    classify(row.id, row.stored_filename, "library/originals/" + row.stored_filename,
             "SELECT 1 FROM library_documents WHERE id = ?", "live library check", library_prunes);
  }

  const auto prune_pass = [&](auto&& body) {
    std::optional<db::Connection> connection;
    try {
      connection.emplace(snapshot.acquire());
    } catch (const AppError& error) {
      throw reconcile_error("acquire", error);
    }
    try {
      connection->execute_batch("PRAGMA foreign_keys = ON");
    } catch (const AppError&) {
      // Without cascades a deleted patient's documents stay; the patient pass counts them.
    }
    body(*connection);
  };
  if (!document_prunes.empty()) {
    prune_pass([&](db::Connection& connection) {
      for (const std::string& id : document_prunes) {
        try {
          connection.execute("DELETE FROM documents WHERE id = ?", id);
          ++outcome.pruned_row_count;
        } catch (const AppError& error) {
          logger()->warn(
              "portable backup: could not prune a mid-backup-deleted document row from the "
              "snapshot; leaving it and "
              "proceeding cause={}",
              error.message());
        }
      }
    });
  }
  if (!deleted_patients.empty()) {
    prune_pass([&](db::Connection& connection) {
      for (const std::string& id : deleted_patients) {
        std::int64_t count = 0;
        try {
          count = connection
                      .query_optional<std::int64_t>(
                          "SELECT COUNT(*) FROM documents WHERE patient_id = ?", id)
                      .value_or(0);
        } catch (const AppError&) {
          count = 0;
        }
        try {
          connection.execute("DELETE FROM patients WHERE id = ?", id);
          outcome.pruned_row_count += static_cast<std::uint64_t>(count);
          outcome.pruned_patient_ids.insert(id);
        } catch (const AppError& error) {
          logger()->warn(
              "portable backup: could not prune a mid-backup-deleted patient row from the "
              "snapshot; leaving it and "
              "proceeding cause={}",
              error.message());
        }
      }
    });
  }
  if (!library_prunes.empty()) {
    prune_pass([&](db::Connection& connection) {
      for (const std::string& id : library_prunes) {
        try {
          connection.execute("DELETE FROM library_documents WHERE id = ?", id);
          ++outcome.pruned_row_count;
        } catch (const AppError& error) {
          logger()->warn(
              "portable backup: could not prune a mid-backup-deleted library row from the "
              "snapshot; leaving it and "
              "proceeding cause={}",
              error.message());
        }
      }
    });
  }
  try {
    db::Connection connection = snapshot.acquire();
    connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const AppError& error) {
    logger()->warn(
        "portable backup: snapshot WAL checkpoint after prune failed; proceeding cause={}",
        error.message());
  }
  return outcome;
}

PortableBackupSummary build_portable_backup(const PortableBackupRequest& request) {
  // 1.-3. Refusals before anything is touched.
  if (is_blank(request.passphrase))
    throw AppError::validation(std::string(kBackupPassphraseRequiredText));
  if (request.kind == PortableBackupKind::Differential && request.baseline_stamps) {
    throw AppError::validation("internal: a differential backup cannot carry a baseline");
  }
  if (request.kind == PortableBackupKind::Full && request.base_digest) {
    throw AppError::validation("internal: a complete backup cannot name a base");
  }
  std::optional<std::string> baseline;
  if (request.kind == PortableBackupKind::Full && request.baseline_stamps) {
    std::string text = write_baseline_json(*request.baseline_stamps);
    if (text.size() > kMaxBaselineSize) {
      logger()->warn(
          "portable backup: the change baseline is too large to record; this complete backup "
          "cannot serve as the "
          "base of a changes-only backup");
    } else {
      baseline = std::move(text);
    }
  }

  const BackupGateHold gate = hold_backup_gate();
  const auto started = std::chrono::steady_clock::now();

  // 5.-7. The backups folder, its sweep, the snapshot path.
  const fs::path backups = backups_dir_name(request.data_folder);
  std::error_code error;
  fs::create_directories(backups, error);
  if (error) throw AppError::io("create backups dir: " + platform::os_error_text(error.value()));
  sweep_backup_scratch(request.data_folder);
  const fs::path snapshot =
      backups / (std::string(kSnapshotPrefix) + util::hex_lower(util::random_bytes(8)) + ".tmpdb");
  SnapshotGuard guard(snapshot);
  const fs::path live_database = db::vault_database_path(request.data_folder);

  // 8.-10. Snapshot, audit key, schema version.
  if (request.database_key) {
    export_encrypted(live_database, *request.database_key, snapshot);
  } else {
    copy_plain(*request.live_pool, live_database, snapshot);
  }
  const std::optional<db::Key32> audit_key = db::load_audit_key(request.data_folder);
  const std::int64_t schema_version = applied_schema_version(*request.live_pool);

  // 11. Inventory, carried and vanished names.
  std::vector<BackupSource> inventory;
  collect_clinic_sources_plain(request.data_folder, inventory);
  NameSet inventory_names;
  NameSet carried;
  for (const BackupSource& source : inventory) {
    inventory_names.insert(source.entry_name);
    if (keep_entry_for_backup(source.entry_name, request.change_set, request.base_names))
      carried.insert(source.entry_name);
  }
  NameSet vanished;
  if (request.base_names) {
    for (const std::string& name : *request.base_names) {
      if (!inventory_names.contains(name)) vanished.insert(name);
    }
  }

  // 12. Reconcile the snapshot with what will be carried.
  NameSet pruned_patients;
  std::uint64_t pruned_rows = 0;
  SnapshotReconcileOutcome reconciled = open_snapshot_and_reconcile(
      snapshot, *request.live_pool, carried, request.base_names, vanished);
  const auto absorb = [&](const SnapshotReconcileOutcome& outcome) {
    drop_pruned_patients(outcome.pruned_patient_ids, carried, request.base_names, vanished,
                         pruned_patients);
    pruned_rows += outcome.pruned_row_count;
  };
  absorb(reconciled);

  // 13.-16. Write, retrying without files that vanished.
  for (int attempt = 1;; ++attempt) {
    NameSet deleted_source = vanished;
    deleted_source.insert(reconciled.live_vanished_paths.begin(),
                          reconciled.live_vanished_paths.end());
    PortableBackupWriteRequest write;
    write.data_folder = request.data_folder;
    write.database_snapshot = snapshot;
    write.file_keys = request.file_keys;
    write.stored_files = request.stored_files;
    write.passphrase = request.passphrase;
    write.destination = request.destination;
    write.kind = request.kind;
    write.base_file = request.base_file;
    if (request.change_set) {
      write.carried_names = carried;
      write.vanished_names = deleted_source;
    }
    write.base_names = request.base_names;
    write.audit_key = audit_key;
    write.source_schema_version = schema_version;
    write.baseline = baseline;
    write.base_digest = request.base_digest;
    write.pruned_patients = pruned_patients;
    const PortableBackupWriteOutcome outcome = write_portable_backup_file(write);
    if (outcome.written) {
      if (!reconciled.missing_originals.empty()) {
        logger()->error(
            "portable backup completed with document source file(s) missing on disk; check the "
            "storage and "
            "restore or re-import the affected files count={}",
            reconciled.missing_originals.size());
      }
      PortableBackupSummary summary;
      summary.bytes_written = outcome.bytes_written;
      summary.entry_count = outcome.entry_count;
      summary.duration_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
      summary.pruned_deleted_documents = pruned_rows;
      summary.missing_source_documents = reconciled.missing_originals.size();
      return summary;
    }
    if (attempt >= kMaxBackupWrites) {
      throw AppError::io(
          fmt::format("Portable backup ABORTED after {} attempts: patient files kept disappearing "
                      "mid-write ({} still missing on "
                      "the last try). If files are being deleted this fast, retry when the clinic "
                      "is idle; if they are vanishing "
                      "on their own, check the disk for errors.",
                      attempt, outcome.missing_sources.size()));
    }
    for (const std::string& name : outcome.missing_sources) {
      carried.erase(name);
      if (request.base_names && !request.base_names->empty() &&
          request.base_names->contains(name)) {
        vanished.insert(name);
      }
    }
    reconciled = open_snapshot_and_reconcile(snapshot, *request.live_pool, carried,
                                             request.base_names, vanished);
    absorb(reconciled);
  }
}

}  // namespace keldrin::storage
