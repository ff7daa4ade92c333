// The job operations of the local service on a real vault: the owner listing against a
// single unbounded statement over varied histories, and cancelling.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "manual_clock.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::service {
namespace {

using namespace std::chrono_literals;

struct JobSpec {
  std::chrono::milliseconds created_ago;
  const char* state;
  std::optional<std::chrono::milliseconds> finished_ago;
  int count = 1;
};

class LocalJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalServiceOptions options;
    options.clock = clock_.clock();
    service_ = LocalService::create(vault_.pool(), vault_.data_folder(), options);
  }

  std::string ago(std::chrono::milliseconds d) const {
    return util::format_utc_millis(clock_.now() - d);
  }

  std::vector<std::string> add_jobs(const std::optional<std::string>& owner,
                                    const std::vector<JobSpec>& specs,
                                    const char* kind = "generate_thumbnail",
                                    const std::string& payload = "{}") {
    std::vector<std::string> ids;
    db::Connection connection = vault_.pool()->acquire();
    db::Transaction transaction(connection);
    for (const auto& spec : specs) {
      for (int i = 0; i < spec.count; ++i) {
        ids.push_back(util::new_uuid_v4());
        std::optional<std::string> finished;
        if (spec.finished_ago) finished = ago(*spec.finished_ago);
        connection.execute(
            "INSERT INTO jobs (id, kind, state, payload, owner_user_id, created_at, finished_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            ids.back(), kind, spec.state, payload, owner,
            ago(spec.created_ago - std::chrono::milliseconds(i)), finished);
      }
    }
    transaction.commit();
    return ids;
  }

  // What one unbounded statement answers for the history listing.
  std::vector<std::string> reference(const std::optional<std::string>& owner) {
    db::Connection connection = vault_.pool()->acquire();
    db::Statement statement = connection.prepare(
        "SELECT id FROM jobs WHERE owner_user_id IS ? AND (state IN ('queued', 'running') OR "
        "COALESCE(finished_at, created_at) >= ?) ORDER BY created_at DESC, rowid DESC LIMIT 200");
    statement.bind_all(owner, ago(24h));
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.column<std::string>(0));
    return ids;
  }

  std::vector<std::string> listed(const std::optional<std::string>& owner, bool active_only) {
    std::vector<std::string> ids;
    for (const auto& job : service_->list_my_jobs({owner, false}, active_only)) {
      ids.push_back(job.id);
    }
    return ids;
  }

  testing::TempVault vault_;
  testing::ManualClock clock_;
  std::shared_ptr<LocalService> service_;
};

TEST_F(LocalJobs, HistoryListingEqualsOneUnboundedStatement) {
  const std::chrono::milliseconds day = 24h;
  struct Case {
    const char* label;
    std::vector<JobSpec> history;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"more recent jobs than a page", {{1h, "done", 30min, 250}}, 200},
      {"ten recent, a thousand old finished",
       {{1h, "done", 1h, 10}, {day * 3, "done", day * 2, 1000}},
       10},
      {"an old job still queued comes last", {{1h, "done", 1h, 5}, {day * 5, "queued", {}}}, 6},
      {"created before the window, finished in it",
       {{day + 1h, "failed", 1h}, {day + 2h, "done", day + 1h}},
       1},
      {"many old live jobs cap the counts",
       {{2h, "running", {}, 3}, {day * 2, "queued", {}, 450}, {day * 9, "done", 2h, 2}},
       200},
      {"old jobs finished in the window beyond the count cap",
       {{3h, "done", 2h, 4}, {day * 4, "done", 5h, 420}, {day * 6, "cancelled", day * 5, 30}},
       200},
      {"the newest older jobs hide those finished in the window",
       {{day * 2, "done", day * 2, 500}, {day * 4, "done", 5h, 420}, {day * 30, "queued", {}, 2}},
       200},
      {"never started jobs count by their creation",
       {{1h, "cancelled", {}, 3}, {day * 2, "cancelled", {}, 3}},
       3},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string owner = "owner-" + std::to_string(n++);
    add_jobs(owner, c.history);
    const std::vector<std::string> expected = reference(owner);
    EXPECT_EQ(expected.size(), c.expected) << c.label;
    EXPECT_EQ(listed(owner, false), expected) << c.label;
  }
}

TEST_F(LocalJobs, HistoryListingMatchesTheStatementOverMixedRandomHistories) {
  std::mt19937 random(20261218);
  const char* states[] = {"queued", "running", "done", "failed", "cancelled"};
  for (int owner_n = 0; owner_n < 12; ++owner_n) {
    const std::string owner = "random-" + std::to_string(owner_n);
    std::vector<JobSpec> history;
    const int groups = 1 + static_cast<int>(random() % 6);
    for (int g = 0; g < groups; ++g) {
      JobSpec spec{std::chrono::minutes(random() % (60 * 24 * 10)), states[random() % 5],
                   std::nullopt, 1 + static_cast<int>(random() % 260)};
      const std::string state = spec.state;
      if (state != "queued" && state != "running" && random() % 4 != 0) {
        spec.finished_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
            spec.created_ago * static_cast<int>(random() % 100) / 100);
      }
      history.push_back(spec);
    }
    add_jobs(owner, history);
    EXPECT_EQ(listed(owner, false), reference(owner)) << owner;
  }
}

TEST_F(LocalJobs, ActiveListingAndOwnerlessJobsAndEqualTimes) {
  const auto mine = add_jobs("me", {{1h, "done", 1h}, {2h, "running", {}}, {3h, "queued", {}}});
  add_jobs(std::nullopt, {{1h, "queued", {}}});
  EXPECT_EQ(listed("me", true), (std::vector<std::string>{mine[1], mine[2]}));
  EXPECT_EQ(listed(std::nullopt, true).size(), 1u);

  // Same creation time: the later row first.
  const auto twins = add_jobs("twin", {{1h, "queued", {}}});
  const auto second = add_jobs("twin", {{1h, "queued", {}}});
  EXPECT_EQ(listed("twin", false), (std::vector<std::string>{second[0], twins[0]}));
}

TEST_F(LocalJobs, CancelMovesOnlyAQueuedJobThatHasNotStoredItsDocument) {
  const auto thumb = add_jobs("me", {{1min, "queued", {}}});
  const records::JobCaller me{"me", false};
  const records::Job cancelled = service_->cancel_job(thumb[0], me);
  EXPECT_EQ(cancelled.state, "cancelled");
  EXPECT_EQ(cancelled.last_error, "cancelled");
  EXPECT_EQ(testing::error_of([&] { service_->cancel_job(thumb[0], me); }),
            AppError::validation("The task has already finished."));

  const auto running = add_jobs("me", {{1min, "running", {}}});
  EXPECT_EQ(testing::error_of([&] { service_->cancel_job(running[0], me); }),
            AppError::validation("The task has already started and will finish."));

  const auto stored =
      add_jobs("me", {{1min, "queued", {}}}, "import_file", R"({"staging":"x","documentId":"d"})");
  EXPECT_EQ(testing::error_of([&] { service_->cancel_job(stored[0], me); }),
            AppError::validation("The task has already started and will finish."));
  EXPECT_EQ(service_->get_job(stored[0], me).state, "queued");

  const auto theirs = add_jobs("them", {{1min, "queued", {}}});
  for (const auto& id : {theirs[0], std::string("not-a-uuid"), util::new_uuid_v4()}) {
    EXPECT_EQ(testing::error_of([&] { service_->cancel_job(id, me); }),
              AppError::not_found("Task not found"));
  }
  EXPECT_EQ(service_->cancel_job(theirs[0], {"me", true}).state, "cancelled");

  // A cancelled job can be queued again, once.
  EXPECT_EQ(service_->retry_job(thumb[0], me).state, "queued");
  EXPECT_EQ(testing::error_of([&] { service_->retry_job(thumb[0], me); }).kind(),
            ErrorKind::ValidationError);
}

TEST_F(LocalJobs, WakeWithNoTimeAnswersTheJobsAsTheyStand) {
  const auto done = add_jobs("me", {{1min, "done", 1min}});
  const std::string gone = util::new_uuid_v4();
  // The runner this starts outlives the test body for a moment; it must not read the test's
  // hand-moved clock, so this service keeps the system clock.
  const auto service = LocalService::create(vault_.pool(), vault_.data_folder());
  const auto jobs = service->wake_job_runner({done[0], gone}, 0);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, "done");
  EXPECT_EQ(jobs[1].id, gone);
  EXPECT_EQ(jobs[1].state, "cancelled");
}

}  // namespace
}  // namespace keldrin::service
