// The migration runner: bookkeeping, refusals with the runner's exact texts, all-or-nothing
// migrations, and an upgrade that applies only what a database lacks.

#include <gtest/gtest.h>

#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/pool.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using Script = Migrator::Script;

const Script kOne{1, "first", "CREATE TABLE one (x INTEGER);"};
const Script kTwo{2, "second", "CREATE TABLE two (x INTEGER);\nINSERT INTO two VALUES (2);"};
const Script kThree{3, "third", "CREATE TABLE three (x INTEGER);"};

bool has_table(Connection& c, const std::string& name) {
  return c.query_one<std::int64_t>(
             "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name) > 0;
}

std::string run_error(const Migrator& migrator, Connection& c) {
  try {
    migrator.run(c);
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
    return error.message();
  }
  return "";
}

TEST(DbMigrator, RefusesInconsistentBookkeepingWithTheRunnersTexts) {
  struct Case {
    const char* name;
    const char* setup;  // run after 1 and 2 were applied
    std::string message;
  };
  const std::vector<Case> cases = {
      {"partly applied", "UPDATE _schema_migrations SET success = FALSE WHERE version = 2",
       "migration 2 is partially applied; fix and remove row from `_schema_migrations` table"},
      {"unknown version",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9, 'later', TRUE, x'00', 1)",
       "migration 9 was previously applied but is missing in the resolved migrations"},
      {"edited script", "UPDATE _schema_migrations SET checksum = x'0102' WHERE version = 1",
       "migration 1 was previously applied but has been modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = Connection::open(in_memory_connect_options());
    const std::vector<Script> first{kOne, kTwo};
    Migrator(first).run(conn);
    conn.execute_batch(c.setup);
    const std::vector<Script> all{kOne, kTwo, kThree};
    EXPECT_EQ(run_error(Migrator(all), conn), c.message);
    EXPECT_FALSE(has_table(conn, "three"));
  }
}

TEST(DbMigrator, FailingScriptLeavesNothingAndIsRetriedWhole) {
  Connection conn = Connection::open(in_memory_connect_options());
  const Script broken{2, "second",
                      "CREATE TABLE two (x INTEGER);\nINSERT INTO missing VALUES (1);"};
  const std::vector<Script> first{kOne, broken, kThree};
  EXPECT_EQ(run_error(Migrator(first), conn),
            "while executing migration 2: error returned from database: (code: 1) no such table: "
            "missing");
  EXPECT_TRUE(has_table(conn, "one"));
  EXPECT_FALSE(has_table(conn, "two"));
  EXPECT_FALSE(has_table(conn, "three"));
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT MAX(version) FROM _schema_migrations"), 1);

  const std::vector<Script> fixed{kOne, kTwo, kThree};
  Migrator(fixed).run(conn);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT x FROM two"), 2);
  Statement rows = conn.prepare(
      "SELECT version, description, success, length(checksum), execution_time >= 0 FROM "
      "_schema_migrations "
      "ORDER BY version");
  for (const Script& s : fixed) {
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.column<std::int64_t>(0), s.version);
    EXPECT_EQ(rows.column<std::string>(1), s.description);
    EXPECT_TRUE(rows.column<bool>(2));
    EXPECT_EQ(rows.column<std::int64_t>(3), 48);
    EXPECT_TRUE(rows.column<bool>(4));
  }
  EXPECT_FALSE(rows.step());
  EXPECT_THROW(Migrator(std::vector<Script>{kTwo, kOne}), AppError);
}

TEST(DbMigrator, AnOlderVaultReceivesOnlyTheMigrationsItLacks) {
  testing::TempVault vault;
  Connection conn = vault.pool()->acquire();
  conn.execute_batch(
      "DELETE FROM _schema_migrations WHERE version = 73; DROP TABLE external_links;"
      "UPDATE _schema_migrations SET installed_on = '2001-01-01 00:00:00' WHERE version <= 72;");
  MIGRATOR().run(conn);
  EXPECT_TRUE(has_table(conn, "external_links"));
  EXPECT_EQ(
      conn.query_one<std::int64_t>(
          "SELECT count(*) FROM _schema_migrations WHERE installed_on = '2001-01-01 00:00:00'"),
      72);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"), 74);
  // The legacy table keeps its one row.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(
      conn.query_one<std::string>("SELECT description FROM schema_version WHERE version = 12"),
      "Schema version tracking");
  // Up to date: a second run changes nothing.
  MIGRATOR().run(conn);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"), 74);
}

TEST(DbMigrator, ConcurrentRunnersApplyEachMigrationOnce) {
  testing::TempDir dir{"keldrin-migrate"};
  const auto file = dir / "race.db";
  const std::vector<Script> scripts{kOne, kTwo, kThree};
  const Migrator migrator(scripts);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        auto pool =
            Pool::open(database_connect_options(file, std::nullopt, false), vault_pool_options(1));
        Connection c = pool->acquire();
        migrator.run(c);
      } catch (const AppError& error) {
        errors[static_cast<std::size_t>(i)] = error.message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  Connection c = Connection::open(database_connect_options(file, std::nullopt, false));
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM two"), 1);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"), 3);
}

}  // namespace
}  // namespace keldrin::db
