#include "keldrin/core/util/database_counters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace keldrin::util {
namespace {

using namespace std::chrono_literals;

db::PoolOptions pool_options(std::uint32_t max, std::chrono::milliseconds acquire,
                             std::chrono::milliseconds busy) {
  db::PoolOptions options = db::vault_pool_options(max);
  options.acquire_timeout = acquire;
  options.after_connect = [busy](db::Connection& c) { db::install_busy_handler(c, busy); };
  return options;
}

// The layer counts every given-up lock wait once and stays quiet: the warning belongs to the
// call site that converts the failure (map_database_error), which a bare connection has not.
TEST(DatabaseCounters, AGivenUpLockWaitCountsOnceOtherFailuresDoNot) {
  testing::TempDir dir;
  const auto file = dir.path() / "counters.db";
  auto holder_pool = db::Pool::open(db::database_connect_options(file, std::nullopt, false),
                                    pool_options(1, 1s, 30ms));
  auto waiter_pool = db::Pool::open(db::database_connect_options(file, std::nullopt, false),
                                    pool_options(1, 1s, 30ms));
  holder_pool->acquire().execute_batch("CREATE TABLE t (x)");
  testing::LogCapture log({"keldrin_core::db::pool", "keldrin_core::db::database_error"});

  const std::uint64_t before = busy_error_count();
  db::Connection waiter = waiter_pool->acquire();
  EXPECT_THROW(waiter.execute_batch("SELECT nothing FROM nowhere"), AppError);
  EXPECT_EQ(busy_error_count(), before);

  {
    db::Connection holder = holder_pool->acquire();
    holder.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
    try {
      waiter.execute("INSERT INTO t VALUES (2)");
      ADD_FAILURE() << "the write went through a held lock";
    } catch (const AppError& e) {
      EXPECT_TRUE(db::is_busy(e)) << e.message();
    }
    holder.execute_batch("ROLLBACK");
  }
  EXPECT_EQ(busy_error_count(), before + 1);
  EXPECT_EQ(log.all_text().find("SQLITE_BUSY"), std::string::npos) << log.all_text();
}

TEST(DatabaseCounters, APoolAcquireThatTimesOutCounts) {
  testing::TempDir dir;
  auto pool = db::Pool::open(db::database_connect_options(dir.path() / "t.db", std::nullopt, false),
                             pool_options(1, 20ms, 20ms));
  const std::uint64_t before = pool_timeout_count();
  db::Connection held = pool->acquire();
  try {
    pool->acquire();
    ADD_FAILURE() << "a second connection from a pool of one";
  } catch (const AppError& e) {
    EXPECT_TRUE(db::is_pool_timeout(e));
  }
  EXPECT_EQ(pool_timeout_count(), before + 1);
}

TEST(DatabaseBusyWait, EachWaitOnAThreadHasItsOwnBudget) {
  EXPECT_EQ(db::busy_handler(0, 0), 0);  // no budget: give up at once
  EXPECT_EQ(db::busy_handler(20, 0), 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(db::busy_handler(20, 1), 0);  // the same wait, past its budget
  EXPECT_EQ(db::busy_handler(20, 0), 1);  // a new wait starts afresh
  // Another thread's wait does not share this thread's start.
  std::thread([] { EXPECT_EQ(db::busy_handler(20, 3), 1); }).join();
}

}  // namespace
}  // namespace keldrin::util
