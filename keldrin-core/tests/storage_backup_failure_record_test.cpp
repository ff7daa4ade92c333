#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "keldrin/core/storage/backup_failure_record.hpp"

namespace keldrin::storage {
namespace {

using std::chrono::milliseconds;

util::UtcMillis at_ms(std::int64_t ms) { return util::UtcMillis(milliseconds(ms)); }

const std::string kFailureLines =
    "# HELP kd_backup_consecutive_failures Scheduled backup runs that failed in a row since the "
    "last success (since the service started).\n"
    "# TYPE kd_backup_consecutive_failures gauge\n";
const std::string kAgeHead =
    "# HELP kd_backup_last_success_age_seconds Seconds since the last successful scheduled "
    "backup (absent while none is known).\n"
    "# TYPE kd_backup_last_success_age_seconds gauge\n";

class BackupFailureRecord : public ::testing::Test {
 protected:
  void SetUp() override { reset_backup_failure_record(); }
  void TearDown() override { reset_backup_failure_record(); }
};

TEST_F(BackupFailureRecord, NothingIsPrintedUntilAScheduledRunHasEnded) {
  EXPECT_FALSE(backup_failure_snapshot().has_value());
  const std::string page = render_backup_failure_metrics(backup_failure_snapshot(), at_ms(5000));
  EXPECT_EQ(page.find("kd_backup_"), std::string::npos);
}

TEST_F(BackupFailureRecord, FailuresCountUpAndASuccessClearsThem) {
  record_scheduled_backup_run(false, at_ms(1'000));
  record_scheduled_backup_run(false, at_ms(2'000));
  auto snapshot = backup_failure_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->consecutive_failures, 2u);
  EXPECT_FALSE(snapshot->last_success_ms.has_value());
  EXPECT_EQ(render_backup_failure_metrics(snapshot, at_ms(3'000)),
            kFailureLines + "kd_backup_consecutive_failures 2\n");

  record_scheduled_backup_run(true, at_ms(10'000));
  record_scheduled_backup_run(false, at_ms(20'000));
  snapshot = backup_failure_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->consecutive_failures, 1u);
  EXPECT_EQ(snapshot->last_success_ms, 10'000u);
}

TEST_F(BackupFailureRecord, TheAgeIsWholeSecondsAndNeverNegative) {
  record_scheduled_backup_run(true, at_ms(1'700'000'000'000));
  const auto snapshot = backup_failure_snapshot();
  struct Case {
    std::int64_t now_ms;
    std::string age;
  };
  const std::vector<Case> cases = {
      {1'700'000'001'500, "1"},  // one and a half seconds later
      {1'700'000'000'999, "0"},
      {1'700'000'060'000, "60"},
      {1'699'999'990'000, "0"},  // the clock was set back
      {-5'000, "0"},             // a clock before 1970
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_backup_failure_metrics(snapshot, at_ms(c.now_ms)),
              kFailureLines + "kd_backup_consecutive_failures 0\n" + kAgeHead +
                  "kd_backup_last_success_age_seconds " + c.age + "\n")
        << c.now_ms;
  }
}

}  // namespace
}  // namespace keldrin::storage
