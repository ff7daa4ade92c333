// The small database layer: statements, transactions, the pool and its hooks, busy handling,
// the deadline guard, id chunks, and the error forms callers recognise by code.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/deadline_guard.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace keldrin::db {
namespace {

using namespace std::chrono_literals;

ConnectOptions file_options(const std::filesystem::path& file) {
  return database_connect_options(file, std::nullopt, false);
}

PoolOptions small_pool(std::uint32_t max, std::chrono::milliseconds timeout) {
  PoolOptions options = vault_pool_options(max);
  options.acquire_timeout = timeout;
  return options;
}

TEST(DbErrors, CodesAndDetailsAreRecognisedNeverTheWording) {
  struct Case {
    AppError error;
    bool busy, unique, timeout, not_a_database;
  };
  const std::vector<Case> cases = {
      {database_error(5, "database is locked"), true, false, false, false},
      {database_error(517, "database is locked"), true, false, false, false},  // BUSY_SNAPSHOT
      {database_error(6, "database table is locked"), true, false, false, false},
      {database_error(2067, "UNIQUE constraint failed: t.x"), false, true, false, false},
      {database_error(1555, "UNIQUE constraint failed: t.id"), false, true, false, false},
      {database_error(787, "FOREIGN KEY constraint failed"), false, false, false, false},
      {database_error(26, "file is not a database"), false, false, false, true},
      // A step that reports the failure in its own words keeps its code.
      {AppError::database("Migration error: " + database_error_text(5, "database is locked"))
           .with_details_of(database_error(5, "database is locked")),
       true, false, false, false},
      {pool_timeout_error(), false, false, true, false},
      {pool_closed_error(), false, false, false, false},
      {AppError::crypto("the database could not be opened: file is not a database")
           .with_details_of(database_error(26, "file is not a database")),
       false, false, false, true},
      // The same words without the engine's code or the pool's detail are other failures.
      {AppError::database("Migration error: " + database_error_text(5, "database is locked")),
       false, false, false, false},
      {AppError::database(std::string(kPoolTimeoutText)), false, false, false, false},
      {AppError::crypto("the database could not be opened: file is not a database"), false, false,
       false, false},
      {AppError::io("error returned from database: (code: 5) database is locked"), false, false,
       false, false},
      {AppError::io("busy").with_sqlite_code(5), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(is_busy(c.error), c.busy);
    EXPECT_EQ(is_unique_violation(c.error), c.unique);
    EXPECT_EQ(is_pool_timeout(c.error), c.timeout);
    EXPECT_EQ(is_not_a_database_error(c.error), c.not_a_database);
  }
  EXPECT_EQ(database_error(2067, "UNIQUE constraint failed: t.x").message(),
            "error returned from database: (code: 2067) UNIQUE constraint failed: t.x");
}

TEST(DbSettings, UrlsCacheSizesAndTexts) {
  struct UrlCase {
    const char* url;
    std::optional<std::string> path;
  };
  const std::vector<UrlCase> urls = {
      {"sqlite:C:/data/db/keldrin.db?mode=rwc", "C:/data/db/keldrin.db"},
      {"sqlite::memory:", std::nullopt},
      {"sqlite:file:x?mode=memory", std::nullopt},
      {"sqlite:", std::nullopt},
      {"C:/data/db/keldrin.db", std::nullopt},
      {"sqlite:/a%20b/keldrin.db", "/a%20b/keldrin.db"},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    const auto path = parse_sqlite_url(c.url);
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(path->string(), *c.path);
    }
  }

  struct CacheCase {
    std::uint32_t mib;
    const char* pragma;
  };
  for (const auto& c :
       std::vector<CacheCase>{{64, "-65536"}, {128, "-131072"}, {32, "-32768"}, {0, "-0"}}) {
    const ConnectOptions options = set_cache_size_mib(file_options("/x.db"), c.mib);
    ASSERT_NE(options.pragma("cache_size"), nullptr);
    EXPECT_EQ(*options.pragma("cache_size"), c.pragma) << c.mib;
  }

  const ConnectOptions vault = database_connect_options("/x.db", std::nullopt, true);
  EXPECT_FALSE(vault.create_if_missing);
  std::vector<std::string> order;
  for (const auto& p : vault.pragmas) order.push_back(p.name + "=" + p.value);
  EXPECT_EQ(order,
            (std::vector<std::string>{"journal_mode=WAL", "foreign_keys=ON", "synchronous=FULL",
                                      "temp_store=MEMORY", "cache_size=-65536"}));
  EXPECT_EQ(vault.busy_timeout, 10'000ms);
  EXPECT_EQ(busy_budget_millis(BUSY_BUDGET), 10'000u);
  EXPECT_EQ(busy_budget_millis(1500ms + 999'999ns), 1'500u);

  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xFF, 0x10}), "00ff10");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(
      schema_too_new_message(74, 73),
      "this clinic's data was written by a newer version of Keldrin (database version 74, this "
      "program knows up to 73). Install that version of Keldrin or a later one to open it. The "
      "clinic's data was not modified.");

  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(raw_key_literal(Key32(zeros)), "\"x'" + std::string(64, '0') + "'\"");
  std::array<std::uint8_t, 32> abs{};
  abs.fill(0xAB);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(raw_key_literal(Key32(abs)), "\"x'" + ab + "'\"");
  EXPECT_EQ(raw_key_literal(Key32(abs)).size(), 69u);
}

TEST(DbStatement, BindsAndReadsEveryTypeWithNullAsOptional) {
  Connection connection = Connection::open(in_memory_connect_options());
  connection.execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB); ");
  const std::vector<std::uint8_t> blob{0, 1, 2, 255};
  Statement insert = connection.prepare("INSERT INTO t (i, r, s, b) VALUES (:i, :r, :s, :b)");
  insert.bind(":i", std::int64_t{1} << 40)
      .bind(":r", 2.5)
      .bind(":s", std::string("zwölf\0x", 7))
      .bind(":b", blob);
  EXPECT_EQ(insert.execute(), 1);
  insert.reset();
  insert.clear_bindings();
  insert.bind(":s", std::optional<std::string>{}).bind(":b", std::vector<std::uint8_t>{});
  EXPECT_EQ(insert.execute(), 1);

  Statement rows = connection.prepare("SELECT i, r, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column<std::int64_t>(0), std::int64_t{1} << 40);
  EXPECT_EQ(rows.column<double>(1), 2.5);
  EXPECT_EQ(rows.column<std::string>(2), std::string("zwölf\0x", 7));
  EXPECT_EQ(rows.column<std::vector<std::uint8_t>>(3), blob);
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column<std::optional<std::int64_t>>(0), std::nullopt);
  EXPECT_EQ(rows.column<std::optional<std::string>>(2), std::nullopt);
  // An empty blob stays a blob, distinct from NULL.
  EXPECT_EQ(rows.column<std::optional<std::vector<std::uint8_t>>>(3), std::vector<std::uint8_t>{});
  EXPECT_THROW(rows.column<std::int64_t>(0), AppError);
  EXPECT_FALSE(rows.step());

  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT count(*) FROM t WHERE i = ?1 OR s IS ?2",
                                               std::int64_t{1} << 40, nullptr),
            2);
  // A default string_view has a null pointer; it must still bind the empty text.
  EXPECT_EQ(connection.query_one<std::string>("SELECT typeof(?1)", std::string_view()), "text");
  EXPECT_THROW(connection.prepare("SELECT 1; SELECT 2"), AppError);
  EXPECT_THROW(insert.bind(":nope", 1), AppError);
  try {
    connection.execute("INSERT INTO missing VALUES (1)");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(error.message(), "error returned from database: (code: 1) no such table: missing");
  }
  try {
    connection.query_one<std::int64_t>("SELECT i FROM t WHERE 0");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), kNoRowsText);
  }
}

TEST(DbTransaction, RollsBackOnScopeExitUnlessCommitted) {
  Connection connection = Connection::open(in_memory_connect_options());
  connection.execute_batch("CREATE TABLE t (x INTEGER UNIQUE)");
  {
    Transaction tx(connection, TransactionBehavior::Immediate);
    connection.execute("INSERT INTO t VALUES (1)");
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT count(*) FROM t"), 0);
  {
    Transaction tx(connection);
    connection.execute("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT count(*) FROM t"), 1);
  try {
    connection.execute("INSERT INTO t VALUES (2)");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_TRUE(is_unique_violation(error)) << error.message();
  }
}

class DbPool : public ::testing::Test {
 protected:
  testing::TempDir dir_{"keldrin-pool"};
  std::filesystem::path file_ = dir_ / "pool.db";
};

TEST_F(DbPool, WaitersAreServedInArrivalOrderAndTimeOutWithTheExactText) {
  auto pool = Pool::open(file_options(file_), small_pool(1, 3000ms));
  std::optional<Connection> held = pool->acquire();

  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      Connection c = pool->acquire();
      std::lock_guard lock(mutex);
      served.push_back(i);
    });
    // Each waiter is queued before the next one starts.
    ASSERT_TRUE(
        testing::eventually([&] { return pool->waiting() == static_cast<std::uint32_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));

  auto short_pool = Pool::open(file_options(file_), small_pool(1, 150ms));
  Connection only = short_pool->acquire();
  const auto start = std::chrono::steady_clock::now();
  try {
    short_pool->acquire();
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(error.message(), kPoolTimeoutText);
    EXPECT_EQ(error.detail(), ErrorDetail::PoolTimeout);
    EXPECT_TRUE(is_pool_timeout(error));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  short_pool->close();
  try {
    short_pool->acquire();
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), kPoolClosedText);
    EXPECT_EQ(error.detail(), ErrorDetail::PoolClosed);
  }
}

TEST_F(DbPool, EngineFailuresCarryTheirExtendedCode) {
  auto pool = Pool::open(file_options(file_), small_pool(1, 1000ms));
  Connection c = pool->acquire();
  c.execute(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, parent INTEGER REFERENCES t(id))");
  c.execute("INSERT INTO t (id, name) VALUES (1, 'a')");
  struct Case {
    const char* sql;
    int code;
  };
  const Case cases[] = {
      {"INSERT INTO t (id, name) VALUES (2, 'a')", 2067},  // SQLITE_CONSTRAINT_UNIQUE
      {"INSERT INTO t (id, name) VALUES (1, 'b')", 1555},  // SQLITE_CONSTRAINT_PRIMARYKEY
      {"SELECT * FROM nowhere", 1},                        // SQLITE_ERROR
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const AppError error = testing::error_of([&] { c.execute(k.sql); });
    EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(error.sqlite_code(), k.code);
    EXPECT_EQ(database_error_code(error), k.code);
    EXPECT_EQ(error.detail(), ErrorDetail::None);
  }
}

TEST_F(DbPool, ColumnTypesAreTheStoredClasses) {
  auto pool = Pool::open(file_options(file_), small_pool(1, 1000ms));
  Connection c = pool->acquire();
  Statement row = c.prepare("SELECT 7, 1.5, 'x', x'00', NULL, '7'");
  ASSERT_TRUE(row.step());
  using Type = Statement::ColumnType;
  const Type expected[] = {Type::Integer, Type::Real, Type::Text,
                           Type::Blob,    Type::Null, Type::Text};
  ASSERT_EQ(row.column_count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(row.column_type(i), expected[i]) << "column " << i;
}

TEST_F(DbPool, SlowAcquireIsLoggedAsAWarning) {
  PoolOptions options = small_pool(1, 3000ms);
  options.slow_acquire_warning = 100ms;
  auto pool = Pool::open(file_options(file_), options);
  testing::LogCapture log({"keldrin_core::db::pool"});
  { Connection quick = pool->acquire(); }
  EXPECT_TRUE(log.matching("slow acquire").empty());
  std::optional<Connection> held = pool->acquire();
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  Connection slow = pool->acquire();
  releaser.join();
  EXPECT_EQ(log.matching("slow acquire").size(), 1u);
}

TEST_F(DbPool, ConnectionReturnedInsideATransactionIsRolledBackCountedAndClosed) {
  auto pool = Pool::open(file_options(file_), vault_pool_options(2));
  pool->acquire().execute_batch("CREATE TABLE t (x)");
  testing::LogCapture logs({"keldrin_core::db::pool"});
  const std::uint64_t before = orphaned_transaction_count();
  {
    Connection c = pool->acquire();
    c.execute_batch("BEGIN; INSERT INTO t VALUES (1);");
  }
  EXPECT_EQ(orphaned_transaction_count(), before + 1);
  EXPECT_EQ(logs.matching("a pooled database connection came back inside an open transaction; it "
                          "was rolled back and closed")
                .size(),
            1u);
  EXPECT_EQ(pool->size(), 0u);
  sqlite3* kept = nullptr;
  {
    Connection next = pool->acquire();
    EXPECT_FALSE(next.in_transaction());
    EXPECT_EQ(next.query_one<std::int64_t>("SELECT count(*) FROM t"), 0);
    kept = next.native_handle();
  }
  // A connection that comes back clean is kept and handed out again.
  Connection again = pool->acquire();
  EXPECT_EQ(again.native_handle(), kept);
  EXPECT_EQ(orphaned_transaction_count(), before + 1);
}

TEST_F(DbPool, AFailedConnectHookGivesItsPlaceBackWhateverItThrows) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"AppError", [] { throw AppError::database("hook failed"); }},
      {"std::runtime_error", [] { throw std::runtime_error("hook failed"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"not an exception class", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> failing{false};
    PoolOptions options = small_pool(1, 300ms);
    options.after_connect = [&](Connection&) {
      if (failing.load()) c.fail();
    };
    auto pool = Pool::open(file_options(file_), options);
    {
      // Handed back inside a transaction, the only connection is closed: the next acquire
      // has to connect anew.
      Connection c = pool->acquire();
      c.execute_batch("BEGIN");
    }
    ASSERT_EQ(pool->size(), 0u);
    failing.store(true);
    EXPECT_ANY_THROW(pool->acquire());
    EXPECT_EQ(pool->size(), 0u);
    failing.store(false);
    Connection again = pool->acquire();
    EXPECT_EQ(again.query_one<std::int64_t>("SELECT 1"), 1);
  }
}

TEST_F(DbPool, BusyHandlerWaitsForALockWithinItsBudgetThenGivesUp) {
  auto writer_pool = Pool::open(file_options(file_), vault_pool_options(1));
  writer_pool->acquire().execute_batch("CREATE TABLE t (x)");
  ConnectOptions other = file_options(file_);
  PoolOptions options = vault_pool_options(1);
  options.after_connect = [](Connection& c) { install_busy_handler(c, 600ms); };
  auto waiter_pool = Pool::open(other, options);

  struct Case {
    std::chrono::milliseconds hold;
    bool succeeds;
  };
  for (const Case& c : {Case{200ms, true}, Case{1500ms, false}}) {
    SCOPED_TRACE(c.hold.count());
    Connection holder = writer_pool->acquire();
    holder.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
    std::thread release([&] {
      std::this_thread::sleep_for(c.hold);
      holder.execute_batch("COMMIT");
    });
    Connection waiter = waiter_pool->acquire();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
      waiter.execute("INSERT INTO t VALUES (2)");
    } catch (const AppError& error) {
      ok = false;
      EXPECT_TRUE(is_busy(error)) << error.message();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    EXPECT_EQ(ok, c.succeeds);
    if (c.succeeds) {
      EXPECT_GE(waited, c.hold - 50ms);
    } else {
      EXPECT_GE(waited, 600ms);
      EXPECT_LT(waited, 1400ms);
    }
  }
  // The handler itself: a new episode at count 0, give-up once the budget is spent.
  EXPECT_EQ(busy_handler(0, 0), 0);
  EXPECT_EQ(busy_handler(50, 0), 1);
}

TEST_F(DbPool, ShutdownWaitsForWorkInFlightAndReportsAHeldConnection) {
  struct Case {
    bool released_in_time;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt},
      {false, "SQLite pool shutdown could not acquire every connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.released_in_time);
    auto pool = Pool::open(file_options(file_), small_pool(2, 300ms));
    std::optional<Connection> held = pool->acquire();
    std::atomic<bool> shutdown_returned{false};
    std::thread worker([&] {
      // The work in flight ends once the shutdown queues for its connection, or only after
      // the shutdown gave up on it.
      if (c.released_in_time) {
        EXPECT_TRUE(testing::eventually([&] { return pool->waiting() == 1; }));
      } else {
        EXPECT_TRUE(testing::eventually([&] { return shutdown_returned.load(); }));
      }
      held.reset();
    });
    std::optional<std::string> error;
    try {
      shutdown_pool(*pool);
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::IoError);
      error = e.message();
    }
    shutdown_returned = true;
    worker.join();
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(pool->is_closed());
    EXPECT_EQ(pool->size(), 0u);
  }
}

TEST_F(DbPool, ReadOnlyPoolReadsAPlaintextFileAndRefusesWrites) {
  {
    Connection c = Connection::open(file_options(file_));
    c.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (7);");
  }
  auto pool = open_read_only_pool(file_);
  Connection c = pool->acquire();
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT x FROM t"), 7);
  EXPECT_THROW(c.execute("INSERT INTO t VALUES (8)"), AppError);
  EXPECT_THROW(open_read_only_pool(dir_ / "missing.db"), AppError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

TEST(DbDeadlineGuard, InterruptsAStatementPastItsDeadlineOnly) {
  Connection connection = Connection::open(in_memory_connect_options());
  StatementDeadlineGuard guard;
  guard.install(connection, 1000);
  constexpr const char* kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000000) "
      "SELECT count(*) FROM n";
  // Not armed: a short query runs to its end.
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                "SELECT count(*) FROM n"),
            1000);
  guard.arm_after(50ms);
  const auto start = std::chrono::steady_clock::now();
  try {
    connection.query_one<std::int64_t>(kLong);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(database_error_code(error), 9) << error.message();  // SQLITE_INTERRUPT
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(guard.timed_out());
  guard.disarm();
  guard.clear_timed_out();
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT 1"), 1);
  EXPECT_FALSE(guard.timed_out());
  StatementDeadlineGuard::uninstall(connection);
}

TEST(DbDeadlineGuard, BudgetsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t now;
    std::chrono::nanoseconds budget;
    std::uint64_t deadline;
  };
  const std::vector<Case> cases = {
      {1000, 50ns, 1050},
      {1000, 0ns, 1000},
      {1000, -5s, 1000},  // already due
      {1000, std::chrono::nanoseconds::max(),
       1000 + static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count())},
      {kNever - 10, 10ns, kNever},
      {kNever - 10, 11ns, kNever},  // would wrap to 0, i.e. "due long ago"
      {kNever, 1ns, kNever},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deadline_after(c.now, c.budget), c.deadline) << c.now << " + " << c.budget.count();
  }
}

TEST(DbDeadlineGuard, AnEndlessBudgetNeverInterrupts) {
  Connection connection = Connection::open(in_memory_connect_options());
  StatementDeadlineGuard guard;
  guard.install(connection, 100);
  guard.arm_after(std::chrono::nanoseconds::max());
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "SELECT count(*) FROM n"),
            100000);
  EXPECT_FALSE(guard.timed_out());
  // The same guard still stops a statement once armed with a deadline that has passed.
  guard.arm_after(0ns);
  EXPECT_THROW(connection.query_one<std::int64_t>(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   "WHERE i < 100000) SELECT count(*) FROM n"),
               AppError);
  EXPECT_TRUE(guard.timed_out());
  StatementDeadlineGuard::uninstall(connection);
}

TEST(DbIdChunks, ChunksBindEveryIdOnce) {
  EXPECT_EQ(sql_placeholders(0), "");
  EXPECT_EQ(sql_placeholders(3), "?, ?, ?");
  Connection connection = Connection::open(in_memory_connect_options());
  connection.execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY)");
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) {
    ids.push_back("id-" + std::to_string(i));
    connection.execute("INSERT INTO t VALUES (?)", ids.back());
  }
  ids.push_back("not-there");
  std::vector<std::size_t> sizes;
  std::int64_t found = 0;
  for_each_id_chunk<std::string>(
      ids, [&](std::span<const std::string> chunk, std::string_view placeholders) {
        sizes.push_back(chunk.size());
        Statement st = connection.prepare("SELECT count(*) FROM t WHERE id IN (" +
                                          std::string(placeholders) + ")");
        for (std::size_t i = 0; i < chunk.size(); ++i) st.bind(static_cast<int>(i + 1), chunk[i]);
        ASSERT_TRUE(st.step());
        found += st.column<std::int64_t>(0);
      });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 202}));
  EXPECT_EQ(found, 1201);
}

}  // namespace
}  // namespace keldrin::db
