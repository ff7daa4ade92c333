#include "keldrin/core/db/open_database.hpp"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "db/db_log.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/at_rest.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/paths.hpp"

namespace keldrin::db {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWrongKeyPrefix =
    "the database could not be opened with the configured key (wrong key or the file is not a "
    "valid database): ";
constexpr std::string_view kHasBookkeeping =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_schema_migrations'";

enum class Presence { Present, Absent, Unknown };

Presence presence(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return Presence::Present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

void remove_ignoring_failure(const std::filesystem::path& path) {
  try {
    remove_file_with_retries(path);
  } catch (const platform::OsError&) {
    // A leftover side file; the next conversion or recovery deletes it again.
  }
}

// The plaintext file at `database` becomes a SQLCipher database under `key`: export to
// .enc-tmp, verify the copy with the key, then swap. Until the first rename the plaintext
// database is untouched; between the renames it waits in .migrating-old for the recovery.
void convert_to_encrypted(const std::filesystem::path& database, const Key32& key, bool trace) {
  const auto enc_tmp = path_with_suffix(database, ".enc-tmp");
  const auto old_copy = path_with_suffix(database, ".migrating-old");
  remove_ignoring_failure(enc_tmp);

  {
    ConnectOptions source;
    source.file = database;
    source.create_if_missing = false;
    source.busy_timeout = BUSY_BUDGET;
    source.trace_statements = trace;
    Connection connection = Connection::open(source);
    try {
      connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const AppError&) {
      detail::open_logger()->warn("{}; the export still reads committed WAL data, proceeding",
                                  db_file_operation_message(DbFileOperation::MigrationCheckpoint));
    }
    create_export_target(enc_tmp);

    std::string attach = "ATTACH DATABASE ? AS encrypted KEY " + raw_key_literal(key);
    try {
      connection.execute_secret(attach, {enc_tmp.native()});
    } catch (const AppError&) {
      OPENSSL_cleanse(attach.data(), attach.size());
      throw AppError::crypto(db_file_operation_message(DbFileOperation::EncryptedAttach));
    }
    OPENSSL_cleanse(attach.data(), attach.size());

    try {
      Statement exporter(connection, "SELECT sqlcipher_export('encrypted')");
      while (exporter.step()) {
      }
    } catch (const AppError& error) {
      throw AppError::crypto("sqlcipher_export: " + error.message()).with_details_of(error);
    }
    try {
      connection.execute_batch("DETACH DATABASE encrypted");
    } catch (const AppError& error) {
      throw AppError::crypto("detach encrypted target: " + error.message()).with_details_of(error);
    }
    try {
      connection.close();
    } catch (const AppError& error) {
      throw AppError::database("close export connection: " + error.message())
          .with_details_of(error);
    }
  }

  {
    ConnectOptions target;
    target.file = enc_tmp;
    target.create_if_missing = false;
    target.key = key;
    std::optional<Connection> verify;
    try {
      verify.emplace(Connection::open(target));
    } catch (const AppError& error) {
      throw AppError::crypto("verify: open encrypted: " + error.message()).with_details_of(error);
    }
    try {
      verify->query_one<std::int64_t>("SELECT count(*) FROM sqlite_master");
    } catch (const AppError& error) {
      throw AppError::crypto("verify: read encrypted: " + error.message()).with_details_of(error);
    }
    try {
      verify->close();
    } catch (const AppError& error) {
      throw AppError::database("verify: close: " + error.message()).with_details_of(error);
    }
  }

  try {
    rename_with_retries(database, old_copy);
  } catch (const platform::OsError& error) {
    throw AppError::io("swap: move plaintext aside: " + error.message()).with_details_of(error);
  }
  try {
    rename_with_retries(enc_tmp, database);
  } catch (const platform::OsError& error) {
    throw AppError::io("swap: move encrypted into place: " + error.message())
        .with_details_of(error);
  }
  try {
    platform::flush_folder(database.parent_path());
  } catch (const AppError&) {
    // The renames are done; a failed folder flush only weakens their durability across a
    // power cut, which the recovery of the next open covers.
  }
  remove_ignoring_failure(path_with_suffix(database, "-wal"));
  remove_ignoring_failure(path_with_suffix(database, "-shm"));
  try {
    remove_file_with_retries(old_copy);
  } catch (const platform::OsError&) {
    detail::open_logger()->warn(
        "{}. It will be retried on the next launch; if necessary, delete the "
        "`keldrin.db.migrating-old` sibling manually.",
        db_file_operation_message(DbFileOperation::PlaintextCopyCleanup));
  }
}

// Steps 1 to 3: answers once the file at `database` is absent or encrypted under the key.
void ensure_encrypted_at_rest(const std::filesystem::path& database, const Key32& key, bool trace,
                              std::chrono::milliseconds conversion_wait) {
  if (presence(database) == Presence::Present) {
    if (!plaintext_probe(database)) {
      recover_interrupted_migration(database);
      return;
    }
  }
  auto lock = migrating_lock(database);
  if (!lock) {
    // Another process is converting the file; wait for the encrypted file to appear.
    constexpr std::chrono::milliseconds kPoll = 250ms;
    const auto deadline = std::chrono::steady_clock::now() + conversion_wait;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
      if (presence(database) != Presence::Present) continue;
      try {
        if (!plaintext_probe(database)) return;
      } catch (const AppError&) {
        // Mid-swap; look again.
      }
    }
    throw AppError::io(
        "another process is migrating the database to encrypted; please retry shortly");
  }
  recover_interrupted_migration(database);
  if (presence(database) != Presence::Present) return;
  if (!plaintext_probe(database)) return;
  convert_to_encrypted(database, key, trace);
}

void check_existing(const std::filesystem::path& database) {
  switch (presence(database)) {
    case Presence::Present:
      return;
    case Presence::Unknown:
      throw AppError::io(
          db_file_operation_message(DbFileOperation::PresenceUnverified) +
          ", so it was not opened: this program opens an existing clinic and never creates one, "
          "and it could not establish that the clinic is there.");
    case Presence::Absent:
      throw AppError::not_found(
          db_file_operation_message(DbFileOperation::NoDatabase) +
          " \u2014 this program opens an existing clinic and never creates one. Check that this is "
          "the data folder you meant. If it is, start the Keldrin desktop app first: it repairs a "
          "database left displaced by an interrupted key change, which this program deliberately "
          "does not do. Restore from a backup only if that does not bring the clinic back.");
  }
}

bool has_bookkeeping(Connection& connection) {
  return connection.query_optional<std::int64_t>(kHasBookkeeping).has_value();
}

}  // namespace

void reconcile_migration_checksums(Pool& pool) {
  Connection connection = pool.acquire();
  if (!has_bookkeeping(connection)) return;
  for (const Migration& migration : MIGRATOR().migrations()) {
    auto stored = connection.query_optional<std::vector<std::uint8_t>>(
        "SELECT checksum FROM _schema_migrations WHERE version = ?", migration.version);
    if (!stored) continue;
    if (stored->size() == migration.checksum.size() &&
        std::equal(stored->begin(), stored->end(), migration.checksum.begin())) {
      continue;
    }
    const std::string stored_hex = hex_lower(*stored);
    bool vetted = false;
    if (stored_hex.size() == 96) {
      for (const StaleChecksum& stale : RECONCILABLE_STALE_CHECKSUMS) {
        vetted = vetted || (stale.version == migration.version && stale.checksum_hex == stored_hex);
      }
    }
    if (!vetted) {
      throw AppError::validation(fmt::format(
          "database migration {} does not match this version of Keldrin. The recorded checksum "
          "({}) is not one this build has ever produced for that migration, so its schema effect "
          "cannot be assumed equivalent and the application will not start rather than risk a "
          "silently divergent schema. If this migration file was edited deliberately and the edit "
          "is schema-equivalent, add the recorded checksum to RECONCILABLE_STALE_CHECKSUMS; "
          "otherwise restore the original file, or add a NEW migration instead of editing an "
          "applied one. (expected {})",
          migration.version, stored_hex, hex_lower(migration.checksum)));
    }
    detail::open_logger()->warn(
        "reconciling migration checksum (the file was edited after it was applied; this exact "
        "stale "
        "value is vetted as schema-equivalent) so this database upgrades instead of refusing to "
        "start version={}",
        migration.version);
    connection.execute("UPDATE _schema_migrations SET checksum = ? WHERE version = ?",
                       std::span<const std::uint8_t>(migration.checksum), migration.version);
  }
}

std::shared_ptr<Pool> open_database(const OpenDatabaseOptions& options) {
  if (options.file.empty()) throw AppError::database("no database file was given");
  const std::filesystem::path database = std::filesystem::absolute(options.file);

  // A new data folder gets its db folder here (the lock file lives beside the database);
  // an existing-only open never creates anything and reports the missing clinic instead.
  if (presence(database.parent_path()) == Presence::Absent) {
    if (options.existing_only) check_existing(database);
    try {
      platform::create_private_dir(database.parent_path());
    } catch (const AppError& error) {
      throw AppError::io("create db dir: " + error.message()).with_details_of(error);
    }
  }

  // Plaintext copies that an earlier run could not delete are tried again first.
  retry_plaintext_leftovers(database);

  if (options.key) {
    ensure_encrypted_at_rest(database, *options.key, options.trace_statements,
                             options.conversion_wait);
  }
  if (options.existing_only) check_existing(database);

  ConnectOptions connect =
      set_cache_size_mib(database_connect_options(database, options.key, options.existing_only),
                         options.cache_size_mib);
  connect.trace_statements = options.trace_statements;
  std::shared_ptr<Pool> pool;
  try {
    pool = Pool::open(std::move(connect), vault_pool_options(options.max_connections));
  } catch (const AppError& error) {
    if (options.key && is_not_a_database_error(error)) {
      throw AppError::crypto(std::string(kWrongKeyPrefix) + error.message()).with_details_of(error);
    }
    if (error.kind() == ErrorKind::DatabaseError) throw;
    throw AppError::database(error.message()).with_details_of(error);
  }

  std::optional<std::int64_t> recorded_version;
  {
    Connection connection = pool->acquire();
    if (options.key) {
      try {
        connection.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master");
      } catch (const AppError& error) {
        throw AppError::crypto(std::string(kWrongKeyPrefix) + error.message())
            .with_details_of(error);
      }
    }
    if (has_bookkeeping(connection)) {
      // Another process may have created the bookkeeping table without a row yet: MAX is NULL.
      recorded_version = connection.query_one<std::optional<std::int64_t>>(
          "SELECT MAX(version) FROM _schema_migrations");
    }
  }
  const std::int64_t ceiling = MIGRATOR().highest_version();
  if (recorded_version && *recorded_version > ceiling) {
    try {
      shutdown_pool(*pool);
    } catch (const AppError&) {
      // The refusal below is what the caller needs to see.
    }
    throw AppError::database(schema_too_new_message(*recorded_version, ceiling));
  }

  reconcile_migration_checksums(*pool);

  try {
    Connection connection = pool->acquire();
    MIGRATOR().run(connection);
  } catch (const AppError& error) {
    throw AppError::database("Migration error: " + error.message()).with_details_of(error);
  }

  for (const OpenStep& step : options.after_migrations) step(pool, database);
  return pool;
}

}  // namespace keldrin::db
