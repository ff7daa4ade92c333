// The background start of the local service on a real encrypted vault: the job runner recovers
// what an earlier run left, the tag totals task and the backfills begin after the interval
// (never sooner than a second), and stopping the handle ends every task.

#include "keldrin/core/service/background_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "service_vault.hpp"
#include "wait.hpp"

namespace keldrin::service {
namespace {

using namespace std::chrono_literals;

class BackgroundStart : public ::testing::Test {
 protected:
  std::int64_t count(const std::string& sql) {
    db::Connection connection = vault_.service().pool().acquire();
    return connection.query_one<std::int64_t>(sql);
  }

  testing::ServiceVault vault_;
  util::ShutdownSignal process_stop_;
};

TEST_F(BackgroundStart, RecoversInterruptedJobsAndStartsTheUpkeepAfterAtLeastASecond) {
  // A job whose worker died in its last attempt, with its lease long run out.
  const std::string interrupted = util::new_uuid_v4();
  {
    db::Connection connection = vault_.service().pool().acquire();
    connection.execute(
        "INSERT INTO jobs (id, kind, state, payload, created_at, attempts, max_attempts, "
        "lease_until) VALUES (?, 'generate_thumbnail', 'running', '{}', "
        "'2020-01-01T00:00:00.000Z', 1, 1, '2020-01-01T00:00:01.000Z')",
        interrupted);
  }
  const std::string backfill_rows =
      "SELECT COUNT(*) FROM jobs WHERE idempotency_key = 'thumb-backfill'";
  const std::string totals_rows =
      "SELECT COUNT(*) FROM app_config WHERE key = 'tag_stats.last_full_check_at'";

  const auto started = std::chrono::steady_clock::now();
  auto work = spawn_backfill_tasks(vault_.service_ptr(), 0, 0ms, process_stop_);
  // Zero workers is one worker, beside the boot task and the tag totals task.
  EXPECT_EQ(work->runner_task_count(), 3u);
  // A zero interval still waits a second before the first upkeep.
  EXPECT_EQ(count(backfill_rows), 0);
  EXPECT_EQ(count(totals_rows), 0);

  EXPECT_TRUE(testing::eventually([&] {
    db::Connection connection = vault_.service().pool().acquire();
    return connection.query_one<std::string>("SELECT state FROM jobs WHERE id = ?", interrupted) ==
           "failed";
  }));
  EXPECT_TRUE(testing::eventually([&] { return count(backfill_rows) == 1; }));
  EXPECT_TRUE(testing::eventually([&] { return count(totals_rows) == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  // The operations' on-demand start finds this runner alive and starts no second pool.
  EXPECT_EQ(vault_.service().jobs()->runner_count.load(), 1);
  vault_.service().ensure_job_runner();
  EXPECT_EQ(vault_.service().jobs()->runner_count.load(), 1);

  const auto stopping = std::chrono::steady_clock::now();
  work->stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_TRUE(testing::eventually([&] { return vault_.service().jobs()->runner_count == 0; }));
}

}  // namespace
}  // namespace keldrin::service
