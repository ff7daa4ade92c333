#include "keldrin/core/db/migrator.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "db/migrations/embedded_migrations.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"

namespace keldrin::db {

Checksum sha384(std::string_view bytes) {
  Checksum digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1 ||
      size != digest.size()) {
    throw AppError::crypto("SHA-384 digest failed");
  }
  return digest;
}

std::string schema_too_new_message(std::int64_t database_version,
                                   std::int64_t highest_known_version) {
  return fmt::format(
      "this clinic's data was written by a newer version of Keldrin (database version {}, this "
      "program knows up to {}). Install that version of Keldrin or a later one to open it. The "
      "clinic's data was not modified.",
      database_version, highest_known_version);
}

Migrator::Migrator(std::span<const Script> scripts) {
  migrations_.reserve(scripts.size());
  for (const Script& script : scripts) {
    if (!migrations_.empty() && script.version <= migrations_.back().version) {
      throw AppError::validation(fmt::format("migration {} is out of order", script.version));
    }
    migrations_.push_back({script.version, script.description, script.sql, sha384(script.sql)});
  }
}

std::int64_t Migrator::highest_version() const noexcept {
  return migrations_.empty() ? 0 : migrations_.back().version;
}

namespace {

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

AppError runner_error(std::string text) { return AppError::database(std::move(text)); }

AppError bookkeeping_error(const AppError& cause) {
  return runner_error("while executing migrations: " + cause.message()).with_details_of(cause);
}

bool same_checksum(const std::vector<std::uint8_t>& stored, const Checksum& compiled) {
  return stored.size() == compiled.size() &&
         std::equal(stored.begin(), stored.end(), compiled.begin());
}

std::optional<std::vector<std::uint8_t>> stored_checksum(Connection& connection,
                                                         std::int64_t version) {
  return connection.query_optional<std::vector<std::uint8_t>>(
      "SELECT checksum FROM _schema_migrations WHERE version = ?1", version);
}

}  // namespace

void Migrator::run(Connection& connection) const {
  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  std::optional<std::int64_t> partial;
  try {
    connection.execute_batch(kCreateBookkeeping);
    partial = connection.query_optional<std::int64_t>(
        "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    Statement rows(connection, "SELECT version, checksum FROM _schema_migrations ORDER BY version");
    while (rows.step()) applied.emplace(rows.column<std::int64_t>(0), rows.column_blob(1));
  } catch (const AppError& error) {
    throw bookkeeping_error(error);
  }
  if (partial) {
    throw runner_error(fmt::format(
        "migration {} is partially applied; fix and remove row from `_schema_migrations` table",
        *partial));
  }

  for (const auto& [version, checksum] : applied) {
    const bool known = std::any_of(migrations_.begin(), migrations_.end(),
                                   [v = version](const Migration& m) { return m.version == v; });
    if (!known) {
      throw runner_error(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version));
    }
  }

  const auto modified = [](std::int64_t version) {
    return runner_error(
        fmt::format("migration {} was previously applied but has been modified", version));
  };

  for (const Migration& migration : migrations_) {
    if (auto it = applied.find(migration.version); it != applied.end()) {
      if (!same_checksum(it->second, migration.checksum)) throw modified(migration.version);
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    std::optional<Transaction> transaction;
    std::optional<std::vector<std::uint8_t>> already;
    try {
      // IMMEDIATE: two programs opening one new vault at once are serialised here, and the
      // second one sees the first one's row below instead of running the script twice.
      transaction.emplace(connection, TransactionBehavior::Immediate);
      already = stored_checksum(connection, migration.version);
      if (already) transaction->rollback();
    } catch (const AppError& error) {
      throw bookkeeping_error(error);
    }
    if (already) {
      if (!same_checksum(*already, migration.checksum)) throw modified(migration.version);
      continue;
    }

    try {
      connection.execute_batch(migration.sql);
    } catch (const AppError& error) {
      transaction.reset();  // rolls back: nothing of this migration remains
      throw runner_error(
          fmt::format("while executing migration {}: {}", migration.version, error.message()))
          .with_details_of(error);
    }

    try {
      Statement insert(connection,
                       "INSERT INTO _schema_migrations (version, description, success, checksum, "
                       "execution_time) VALUES (?1, ?2, TRUE, ?3, -1)");
      insert.bind_all(migration.version, migration.description,
                      std::span<const std::uint8_t>(migration.checksum));
      insert.execute();
      transaction->commit();
    } catch (const AppError& error) {
      transaction.reset();
      throw bookkeeping_error(error);
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    try {
      connection.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2",
                         static_cast<std::int64_t>(elapsed.count()), migration.version);
    } catch (const AppError& error) {
      throw bookkeeping_error(error);
    }
  }
}

const Migrator& MIGRATOR() {
  static const Migrator instance = [] {
    std::vector<Migrator::Script> scripts;
    for (const EmbeddedMigration& m : embedded_migrations()) {
      scripts.push_back({m.version, m.description, m.sql});
    }
    return Migrator(scripts);
  }();
  return instance;
}

}  // namespace keldrin::db
