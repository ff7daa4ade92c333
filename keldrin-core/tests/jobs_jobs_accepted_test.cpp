#include "keldrin/core/jobs/jobs_accepted.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

class JobsAcceptedAnswer : public ::testing::Test {
 protected:
  testing::TempVault vault;
  void job(const std::string& id, std::optional<std::string> owner) {
    NewJob j;
    j.owner_user_id = std::move(owner);
    ASSERT_TRUE(create_job(*vault.pool(), id, j).fresh);
  }
};

TEST_F(JobsAcceptedAnswer, MarksTheJobsTheCallerJoined) {
  job("mine", "me");
  job("theirs", "other");
  job("system", std::nullopt);
  const std::vector<std::string> ids = {"mine", "theirs", "system", "theirs", "missing"};
  const JobsAccepted accepted = build_jobs_accepted(*vault.pool(), ids, "me");
  EXPECT_EQ(accepted.job_ids, ids);
  EXPECT_EQ(accepted.joined_job_ids, (std::vector<std::string>{"theirs", "system", "theirs"}));
  EXPECT_EQ(jobs_accepted_to_json(build_jobs_accepted(*vault.pool(), {}, "me")),
            R"({"jobIds":[]})");
}

TEST_F(JobsAcceptedAnswer, AFailedOwnerReadSendsTheAnswerWithoutMarks) {
  job("theirs", "other");
  testing::LogCapture log({"keldrin_core::jobs::import_answers"});
  vault.pool()->close();
  const std::vector<std::string> ids = {"theirs", "x"};
  const JobsAccepted accepted = build_jobs_accepted(*vault.pool(), ids, "me");
  EXPECT_EQ(accepted.job_ids, ids);
  EXPECT_TRUE(accepted.joined_job_ids.empty());
  EXPECT_EQ(log.matching("class=database jobs=2").size(), 1u);
}

}  // namespace
}  // namespace keldrin::jobs
