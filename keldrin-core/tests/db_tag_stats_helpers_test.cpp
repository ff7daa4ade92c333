#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "log_capture.hpp"

namespace keldrin::db::tag_stats_fill {
namespace {

using Kind = FillBlock::Kind;

TEST(TagStatsStatusLog, AStatusIsLoggedWhenItFirstAppearsAndAgainOnlyAfterAChange) {
  struct Case {
    const char* name;
    std::vector<FillBlock> reported;
    std::vector<std::string> levels;  // of the lines logged, in order
  };
  const Case cases[] = {
      {"same status twice", {{Kind::TreeDirty}, {Kind::TreeDirty}}, {"info"}},
      {"back and forth",
       {{Kind::TreeDirty}, {Kind::StateMissing}, {Kind::TreeDirty}},
       {"info", "warning", "info"}},
      {"schema counts change",
       {{Kind::SchemaIncomplete, 1, 2}, {Kind::SchemaIncomplete, 1, 3}},
       {"error", "error"}},
      {"schema counts repeat",
       {{Kind::SchemaIncomplete, 1, 2}, {Kind::SchemaIncomplete, 1, 2}},
       {"error"}},
      {"too deep", {{Kind::TreeTooDeep}, {Kind::TreeTooDeep}}, {"warning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log({"keldrin_core::taxonomy::tag_stats_fill"});
    std::optional<FillBlock> last;
    for (const FillBlock& block : c.reported) note_fill_block(last, block);
    EXPECT_EQ(last, c.reported.back());
    const auto lines = log.matching("tag search totals: ");
    ASSERT_EQ(lines.size(), c.levels.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].level, c.levels[i]);
  }
}

TEST(TagStatsStatusLog, MissingSchemaPartsAreCountedInTheLineAndTheText) {
  testing::LogCapture log({"keldrin_core::taxonomy::tag_stats_fill"});
  std::optional<FillBlock> last;
  note_fill_block(last, {Kind::SchemaIncomplete, 1, 3});
  const auto lines = log.matching("a migration that re-creates the tables and triggers is needed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("tables_missing=1"), std::string::npos);
  EXPECT_NE(lines[0].message.find("triggers_missing=3"), std::string::npos);
  EXPECT_EQ(fill_block_text({Kind::SchemaIncomplete, 1, 3}),
            "SchemaIncomplete { tables: 1, triggers: 3 }");
  EXPECT_EQ(fill_run_outcome_text({FillRunOutcome::Kind::Paused, {Kind::TreeDirty}}),
            "Paused(TreeDirty)");
}

TEST(TagStatsErrors, OnlySqliteBusyCodesCountAsBusy) {
  struct Case {
    const char* name;
    AppError error;
    bool busy;
  };
  const Case cases[] = {
      {"busy", database_error(5, "database is locked"), true},
      {"busy recovery", database_error(261, "database is locked"), true},
      {"busy snapshot", database_error(517, "database is locked"), true},
      {"busy timeout", database_error(773, "database is locked"), true},
      {"locked table", database_error(6, "database table is locked"), false},
      {"database error without a code", AppError::database("database is busy"), false},
      {"not a database error", AppError::io("database is busy"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_busy_error(c.error), c.busy);
  }
}

TEST(TagStatsErrors, TheTooDeepRefusalIsRecognisedAndNothingElse) {
  const AppError refusal =
      AppError::validation(tree_depth_message()).with_detail(ErrorDetail::TreeTooDeep);
  EXPECT_TRUE(is_tree_depth_refusal(refusal));
  EXPECT_FALSE(is_tree_depth_refusal(AppError::database(tree_depth_message())));
  EXPECT_FALSE(
      is_tree_depth_refusal(AppError::validation("A tag tree can be at most 31 levels deep.")));
  EXPECT_EQ(tree_depth_message(),
            "A tag tree can be at most 32 levels deep, and this change would leave a branch deeper "
            "than that, so it "
            "was refused. If a branch is already deeper than 32 levels, delete the unused "
            "categories at its bottom "
            "first.");
}

TEST(TagStatsFillToken, AFreshTokenIsAlwaysAFillTokenAndNeverThePreviousOne) {
  constexpr std::int64_t kHighest = (std::int64_t{1} << 62) + 1;
  for (const std::int64_t previous : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, kHighest,
                                      std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(previous);
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t token = new_fill_token(previous);
      ASSERT_GE(token, 2);
      ASSERT_LE(token, kHighest);
      ASSERT_NE(token, previous);
    }
  }
}

TEST(TagStatsClock, TheWallClockNeverGoesBelowTheEpoch) {
  TagStatsTaskConfig config;
  const std::int64_t before = now_unix_seconds();
  EXPECT_GT(before, 1'700'000'000);  // a clock that reads seconds, not milliseconds or zero
  const std::int64_t read = wall_clock_now(config);
  EXPECT_GE(read, before);
  EXPECT_LE(read, now_unix_seconds());
  config.wall_clock = [] { return std::int64_t{-86'400}; };  // set to 1969
  EXPECT_EQ(wall_clock_now(config), 0);
  config.wall_clock = [] { return std::int64_t{1'234}; };
  EXPECT_EQ(wall_clock_now(config), 1'234);
}

}  // namespace
}  // namespace keldrin::db::tag_stats_fill
