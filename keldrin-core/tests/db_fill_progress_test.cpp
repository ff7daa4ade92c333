#include "keldrin/core/db/fill_progress.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

TEST(FillProgressCheck, InterruptsOnlyWhenArmedAndAtTheDeadline) {
  struct Case {
    bool armed;
    std::uint64_t deadline;
    std::uint64_t elapsed;
    bool go_on;
  };
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {false, 0, 1'000'000, true},                               // disarmed, long past the deadline
      {true, kNever, 1'000'000, true},                           // as created: never
      {true, 500, 499, true},          {true, 500, 500, false},  // equal to the deadline interrupts
      {true, 500, 501, false},
  };
  for (const Case& k : cases) {
    FillProgressCells cells;
    cells.armed = k.armed;
    cells.deadline_ns = k.deadline;
    EXPECT_EQ(fill_progress_check_at(cells, k.elapsed), k.go_on) << k.deadline << " " << k.elapsed;
    EXPECT_EQ(cells.timed_out.load(), !k.go_on);
  }
  FillProgressCells as_created;
  EXPECT_TRUE(fill_progress_check(as_created));
  as_created.armed = true;
  as_created.deadline_ns = 0;
  EXPECT_FALSE(fill_progress_check(as_created));
  as_created.armed = false;  // the flag stays set for the fill to read
  EXPECT_TRUE(fill_progress_check(as_created));
  EXPECT_TRUE(as_created.timed_out.load());
}

TEST(FillProgressCheck, StopsALongStatementOnTheFillConnection) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  FillProgressCells cells;
  install_fill_progress_check(c, cells);
  constexpr char kLong[] =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000000) SELECT "
      "COUNT(*) FROM n";
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT 1"), 1);  // disarmed: runs normally

  cells.deadline_ns = fill_clock_elapsed_ns();
  cells.armed = true;
  try {
    c.query_one<std::int64_t>(kLong);
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const AppError& error) {
    EXPECT_EQ(database_error_code(error), 9);  // SQLITE_INTERRUPT
  }
  EXPECT_TRUE(cells.timed_out.load());
  remove_fill_progress_check(c);
  cells.armed = true;
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT 2"), 2);
}

}  // namespace
}  // namespace keldrin::db
