#include "keldrin/core/db/versioning.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

class VersionCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = vault_.pool()->acquire();
    conn.execute(
        "INSERT INTO patients (id, first_name, last_name, date_of_birth, created_at, updated_at) "
        "VALUES ('p1', 'Ada', 'Lovelace', '1815-12-10', '2024-01-01T00:00:00.000Z', "
        "'2024-01-01T00:00:00.000Z')");
  }
  testing::TempVault vault_;
};

AppError caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e;
  }
  return AppError::validation("no error");
}

TEST_F(VersionCounters, SecondSaveWithTheSameCounterConflictsAndChangesNothing) {
  auto conn = vault_.pool()->acquire();
  EXPECT_EQ(read_version(conn, "patients", "tagging_version", "p1"), 0);
  {
    Transaction tx(conn, TransactionBehavior::Immediate);
    bump_version_if_current(conn, "patients", "tagging_version", "p1", "Patient tags", 0);
    tx.commit();
  }
  auto stale = caught([&] {
    bump_version_if_current(conn, "patients", "tagging_version", "p1", "Patient tags", 0);
  });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);
  EXPECT_EQ(stale.message(),
            "Patient tags was modified by another session. Please reload and try again.");
  EXPECT_EQ(read_version(conn, "patients", "tagging_version", "p1"), 1);
  // The custom-field counter is independent of the tag counter.
  EXPECT_EQ(read_version(conn, "patients", "custom_fields_version", "p1"), 0);
}

TEST_F(VersionCounters, MissingRowsReadZeroAndFailTheGuardedSave) {
  auto conn = vault_.pool()->acquire();
  EXPECT_EQ(read_version(conn, "documents", "tagging_version", "gone"), 0);
  EXPECT_NO_THROW(bump_version(conn, "documents", "tagging_version", "gone"));
  auto missing = caught([&] {
    bump_version_if_current(conn, "documents", "tagging_version", "gone", "Document tags", 0);
  });
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.message(), "Document tags not found");
}

TEST_F(VersionCounters, UnguardedBumpMakesAnEarlierReaderConflict) {
  auto conn = vault_.pool()->acquire();
  auto loaded = read_version(conn, "patients", "tagging_version", "p1");
  // A name edit is not a tag change: it must not move the counter.
  conn.execute("UPDATE patients SET first_name = 'Augusta' WHERE id = 'p1'");
  EXPECT_EQ(read_version(conn, "patients", "tagging_version", "p1"), loaded);
  bump_version(conn, "patients", "tagging_version", "p1");  // an import merged tags
  EXPECT_EQ(caught([&] {
              bump_version_if_current(conn, "patients", "tagging_version", "p1", "Patient tags",
                                      loaded);
            }).kind(),
            ErrorKind::Conflict);
}

TEST_F(VersionCounters, NamesThatAreNotIdentifiersAreRefused) {
  auto conn = vault_.pool()->acquire();
  EXPECT_THROW(read_version(conn, "patients; DROP TABLE patients", "tagging_version", "p1"),
               AppError);
  EXPECT_THROW(bump_version(conn, "patients", "tagging_version = 0 --", "p1"), AppError);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"), 1);
}

}  // namespace
}  // namespace keldrin::db

#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/row_token.hpp"

namespace keldrin::db {
namespace {

TEST(RowTokenSql, EveryUpdateStoresAStrictlyLaterToken) {
  Connection conn = Connection::open(in_memory_connect_options());
  conn.execute_batch(
      "CREATE TABLE t (id TEXT PRIMARY KEY, updated_at TEXT NOT NULL);"
      "INSERT INTO t VALUES ('now', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));"
      "INSERT INTO t VALUES ('ahead', '2999-01-01T00:00:00.999Z');");
  std::string last = conn.query_one<std::string>("SELECT updated_at FROM t WHERE id = 'now'");
  // Far more updates than milliseconds pass: each must still move the token forward, or a
  // writer holding the previous token would match the new row.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(conn.execute("UPDATE t SET updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
                           " WHERE id = 'now' AND updated_at = ?",
                           last),
              1);
    std::string next = conn.query_one<std::string>("SELECT updated_at FROM t WHERE id = 'now'");
    ASSERT_GT(next, last);
    last = next;
  }
  conn.execute("UPDATE t SET updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT " WHERE id = 'ahead'");
  EXPECT_EQ(conn.query_one<std::string>("SELECT updated_at FROM t WHERE id = 'ahead'"),
            "2999-01-01T00:00:01.000Z");
}

}  // namespace
}  // namespace keldrin::db
