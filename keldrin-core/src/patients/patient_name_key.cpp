#include "keldrin/core/patients/patient_name_key.hpp"

#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/name_fold.hpp"

namespace keldrin::db {
namespace {

constexpr std::string_view kSelectMissing =
    "SELECT id, last_name, first_name FROM patients WHERE name_key IS NULL LIMIT ?";
// The names as read are part of the condition: a row renamed after the read is left for the
// next batch, and a key another writer filled first is never overwritten.
constexpr std::string_view kFillKey =
    "UPDATE patients SET name_key = ? WHERE id = ? AND name_key IS NULL AND last_name = ? AND "
    "first_name = ?";
constexpr std::string_view kAnyMissing =
    "SELECT EXISTS(SELECT 1 FROM patients WHERE name_key IS NULL)";
constexpr std::string_view kReadFoldVersion = "SELECT value FROM app_config WHERE key = ?";
// Clearing is enough: the backfill then computes every key under the current rule.
constexpr std::string_view kClearKeys =
    "UPDATE patients SET name_key = NULL WHERE name_key IS NOT NULL";
constexpr std::string_view kRecordFoldVersion =
    "INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', "
    "'now')) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

struct MissingRow {
  std::string id;
  std::string last_name;
  std::string first_name;
};

std::vector<MissingRow> read_missing(Pool& pool) {
  std::vector<MissingRow> rows;
  Connection connection = pool.acquire();
  Statement statement = connection.prepare(kSelectMissing);
  statement.bind(1, static_cast<std::int64_t>(patient_repository::kNameKeyBackfillBatch));
  while (statement.step()) {
    rows.push_back({statement.column<std::string>(0), statement.column<std::string>(1),
                    statement.column<std::string>(2)});
  }
  return rows;
}

std::shared_ptr<spdlog::logger> log() {
  return util::get_logger("keldrin_core::db::patient_repository");
}

bool records_current_fold(Connection& connection) {
  const std::optional<std::string> recorded = connection.query_optional<std::string>(
      kReadFoldVersion, patient_repository::kNameFoldVersionKey);
  return recorded == std::to_string(util::kNameFoldVersion);
}

// Keys computed under another fold rule (a vault from before the rule was recorded counts
// as one) would make the narrowing miss names the matcher accepts. They are cleared, and
// the current rule recorded, in one transaction, so the rule is recorded exactly when no
// key of another rule is left; answers whether it cleared them.
bool clear_keys_of_another_fold(Pool& pool) {
  Connection connection = pool.acquire();
  if (records_current_fold(connection)) return false;
  Transaction transaction(connection, TransactionBehavior::Immediate);
  // Another opener may have done it while this one waited for the write lock.
  if (records_current_fold(connection)) return false;
  const std::int64_t cleared = connection.execute(kClearKeys);
  connection.execute(kRecordFoldVersion, patient_repository::kNameFoldVersionKey,
                     std::to_string(util::kNameFoldVersion));
  transaction.commit();
  log()->info("patient name keys cleared for a new fold rule cleared={} fold_version={}", cleared,
              util::kNameFoldVersion);
  return true;
}

}  // namespace

std::string patient_name_key(std::string_view last_name, std::string_view first_name) {
  std::string key = util::fold_name_text(last_name);
  key.push_back(' ');
  key += util::fold_name_text(first_name);
  return key;
}

namespace patient_repository {

std::uint64_t backfill_name_keys(const std::shared_ptr<Pool>& pool) {
  return with_database_site("patient_repository::backfill_name_keys", [&] {
    clear_keys_of_another_fold(*pool);
    std::uint64_t total = 0;
    for (;;) {
      const std::vector<MissingRow> rows = read_missing(*pool);
      if (rows.empty()) return total;
      std::int64_t batch = 0;
      {
        Connection connection = pool->acquire();
        Transaction transaction(connection, TransactionBehavior::Deferred);
        Statement update = connection.prepare(kFillKey);
        for (const MissingRow& row : rows) {
          update.reset();
          update.bind_all(patient_name_key(row.last_name, row.first_name), row.id, row.last_name,
                          row.first_name);
          batch += update.execute();
        }
        transaction.commit();
      }
      total += static_cast<std::uint64_t>(batch);
      if (batch == 0) return total;
    }
  });
}

bool has_missing_name_keys(const std::shared_ptr<Pool>& pool) {
  return with_database_site("patient_repository::has_missing_name_keys", [&] {
    Connection connection = pool->acquire();
    return connection.query_one<bool>(kAnyMissing);
  });
}

OpenStep name_key_open_step(NameKeyBackfill backfill) {
  return [backfill = std::move(backfill)](const std::shared_ptr<Pool>& pool,
                                          const std::filesystem::path&) {
    try {
      const std::uint64_t filled = backfill(pool);
      if (filled > 0) log()->info("patient name keys backfilled filled={}", filled);
    } catch (const AppError& error) {
      log()->warn("patient name-key backfill did not complete; it resumes on demand class={}",
                  app_error_kind(error));
    }
  };
}

}  // namespace patient_repository

std::string name_key_order_expression(const std::shared_ptr<Pool>& pool) {
  // This function handles the failure itself, so the sites it calls leave it unconverted
  // and the warning below is the only one.
  DatabaseSiteScope site;
  try {
    if (!patient_repository::has_missing_name_keys(pool)) return kNameKeyExpression;
    patient_repository::backfill_name_keys(pool);
    if (!patient_repository::has_missing_name_keys(pool)) return kNameKeyExpression;
  } catch (const AppError& failure) {
    const AppError error =
        map_database_error(failure, "patient_repository::name_key_order_expression");
    // The fallback orders the same rows in the same order, only without the index, so the
    // page goes on; the next page tries the backfill again.
    log()->warn("name-key check or backfill failed; ordering without the name-key index class={}",
                app_error_kind(error));
  }
  return kNameKeyFallbackExpression;
}

}  // namespace keldrin::db
