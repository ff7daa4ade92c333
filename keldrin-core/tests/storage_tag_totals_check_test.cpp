// The tag totals step of a restore verification on a real vault whose stored counts are
// complete, partly dropped, switched off or unsettled, with a recount that answers as each
// case needs.

#include "keldrin/core/storage/tag_totals_check.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "restore_checks_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

using db::tag_stats_fill::SwitchOffOutcome;
using db::tag_stats_fill::TotalsComparison;
using db::tag_stats_fill::TotalsFindings;
using db::tag_stats_fill::TotalsStatus;
using records::RestoreVerificationReport;
using namespace restorechecktest;

constexpr char kDropAllTriggers[] =
    "DROP TRIGGER trg_tagstats_dt_ai; DROP TRIGGER trg_tagstats_dt_ad; DROP TRIGGER "
    "trg_tagstats_dt_au; "
    "DROP TRIGGER trg_tagstats_doc_bd; DROP TRIGGER trg_tagstats_doc_au; DROP TRIGGER "
    "trg_tagstats_pat_ai; "
    "DROP TRIGGER trg_tagstats_pat_ad; DROP TRIGGER trg_tagstats_node_ai; DROP TRIGGER "
    "trg_tagstats_node_ad; "
    "DROP TRIGGER trg_tagstats_node_au;";
constexpr char kDropAllTables[] =
    "DROP TABLE taxonomy_closure; DROP TABLE tag_patient_documents; DROP TABLE tag_node_totals; "
    "DROP TABLE tag_stats_state;";

const AppError kPoolTimeout = db::pool_timeout_error();

struct Case {
  const char* name;
  std::string setup;  // SQL run on the migrated vault first
  bool post_restore;
  std::function<void(ScriptedRecount&)> script;
  // Expected
  std::string state;
  bool checked;
  std::uint64_t mismatches;
  bool rebuild;
  std::vector<std::string> warnings;
  int sample_calls;
  int switch_off_calls;
  std::optional<std::int64_t> valid_after;  // nullopt: no state row left to read
};

TEST(TagTotalsCheck, StatesFindingsAndSwitchOff) {
  const auto clean = [](ScriptedRecount& r) {
    r.sample = TotalsComparison{{}, 3, 7};
    r.switch_off.comparison = TotalsComparison{{}, 3, 7};
  };
  const auto three_findings = [](ScriptedRecount& r) {
    const TotalsComparison found{TotalsFindings{1, 1, 0, true}, 5, 9};
    r.sample = found;
    r.switch_off.comparison = found;
  };
  const auto nothing = [](ScriptedRecount&) {};
  const std::string schema_2_0 =
      "the stored tag search totals are switched off: 2 of their tables and 0 of their database "
      "triggers are missing "
      "(tag searches count exactly)";
  const std::string schema_4_0 =
      "the stored tag search totals are switched off: 4 of their tables and 0 of their database "
      "triggers are missing "
      "(tag searches count exactly)";
  const std::string schema_0_1 =
      "the stored tag search totals are switched off: 0 of their tables and 1 of their database "
      "triggers are missing "
      "(tag searches count exactly)";
  const std::string backup_mismatch =
      "the stored tag search totals in this backup do not match its records (3 finding(s)); a "
      "clinic restored from it "
      "rebuilds them";
  const std::string live_mismatch =
      "the stored tag search totals did not match the records (3 finding(s)); they were switched "
      "off and are being "
      "rebuilt, tag searches count exactly meanwhile";
  const std::string drop_two = "DROP TABLE tag_patient_documents; DROP TABLE tag_node_totals;";

  const std::vector<Case> cases = {
      {"no schema at all",
       std::string(kDropAllTriggers) + kDropAllTables,
       false,
       clean,
       "absent",
       false,
       0,
       false,
       {},
       0,
       0,
       std::nullopt},
      {"no schema at all, post-restore",
       std::string(kDropAllTriggers) + kDropAllTables,
       true,
       clean,
       "absent",
       false,
       0,
       false,
       {},
       0,
       0,
       std::nullopt},
      {"two tables missing",
       drop_two,
       false,
       clean,
       "schema_incomplete",
       false,
       0,
       false,
       {schema_2_0},
       0,
       0,
       1},
      {"two tables missing, post-restore",
       drop_two,
       true,
       clean,
       "schema_incomplete",
       false,
       0,
       false,
       {schema_2_0},
       0,
       0,
       0},
      {"all four tables missing, triggers left",
       kDropAllTables,
       false,
       clean,
       "schema_incomplete",
       false,
       0,
       false,
       {schema_4_0},
       0,
       0,
       std::nullopt},
      {"one trigger missing, post-restore",
       "DROP TRIGGER trg_tagstats_pat_ad",
       true,
       clean,
       "schema_incomplete",
       false,
       0,
       false,
       {schema_0_1},
       0,
       0,
       0},
      {"switched off",
       "UPDATE tag_stats_state SET valid = 0",
       false,
       clean,
       "filling",
       false,
       0,
       false,
       {},
       0,
       0,
       0},
      {"switched off, post-restore",
       "UPDATE tag_stats_state SET valid = 0",
       true,
       clean,
       "filling",
       false,
       0,
       true,
       {},
       0,
       0,
       0},
      {"tree not settled",
       "UPDATE tag_stats_state SET tree_dirty = 1",
       true,
       clean,
       "tree_dirty",
       false,
       0,
       false,
       {},
       0,
       0,
       1},
      {"ready and matching", "", false, clean, "ready", true, 0, false, {}, 1, 0, 1},
      {"ready and matching, post-restore", "", true, clean, "ready", true, 0, false, {}, 0, 1, 1},
      {"backup does not match",
       "",
       false,
       three_findings,
       "ready",
       true,
       3,
       false,
       {backup_mismatch},
       1,
       0,
       1},
      {"live vault does not match",
       "",
       true,
       three_findings,
       "ready",
       true,
       3,
       true,
       {live_mismatch},
       0,
       1,
       1 /* the switch-off is the recount's own write */},
      {"recount finds the totals switched off meanwhile",
       "",
       true,
       [](ScriptedRecount& r) { r.switch_off.not_ready = TotalsStatus::Filling; },
       "filling",
       false,
       0,
       true,
       {},
       0,
       1,
       1},
      {"sample gives no result", "", false, nothing, "filling", false, 0, false, {}, 1, 0, 1},
      {"recount fails",
       "",
       false,
       [](ScriptedRecount& r) {
         r.failure = AppError::database("error returned from database: (code: 11) bad");
       },
       "ready",
       false,
       0,
       false,
       {"the stored tag search totals could not be checked"},
       1,
       0,
       1},
      {"state row unreadable",
       "ALTER TABLE tag_stats_state RENAME COLUMN patients_total TO p",
       false,
       clean,
       "unreadable",
       false,
       0,
       false,
       {"the stored tag search totals could not be read"},
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempVault vault;
    if (!c.setup.empty()) vault.pool()->acquire().execute_batch(c.setup);
    ScriptedRecount recount;
    c.script(recount);
    PauseLog pauses;
    RestoreVerificationReport report = not_checked_report("backup");

    EXPECT_EQ(tag_stats_status(*vault.pool(), report, c.post_restore, recount, pauses.pause()),
              std::nullopt);
    ASSERT_TRUE(report.tag_stats.has_value());
    const records::TagStatsCheck& check = *report.tag_stats;
    EXPECT_EQ(check.state, c.state);
    EXPECT_EQ(check.checked, c.checked);
    EXPECT_EQ(check.mismatches, c.mismatches);
    EXPECT_EQ(check.rebuild_requested, c.rebuild);
    EXPECT_EQ(check.nodes_checked,
              c.checked ? recount.sample.value_or(recount.switch_off.comparison).nodes_checked : 0);
    EXPECT_EQ(report.warnings, c.warnings);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_EQ(recount.sample_calls, c.sample_calls);
    EXPECT_EQ(recount.switch_off_calls, c.switch_off_calls);
    if (recount.switch_off_calls > 0) {
      EXPECT_EQ(recount.reason, "post-restore");
    }
    EXPECT_TRUE(pauses.pauses.empty());
    if (c.state == "unreadable") {
      EXPECT_EQ(check.duration_ms, 0u);
    }

    db::Connection connection = vault.pool()->acquire();
    const std::optional<std::int64_t> valid_after =
        table_exists(connection, "tag_stats_state")
            ? connection.query_optional<std::int64_t>(
                  "SELECT valid FROM tag_stats_state WHERE id = 1")
            : std::nullopt;
    EXPECT_EQ(valid_after, c.valid_after);
  }
}

TEST(TagTotalsCheck, RecountThatTimesOutEndsTheRunWithoutAVerdict) {
  for (bool post_restore : {false, true}) {
    SCOPED_TRACE(post_restore);
    testing::TempVault vault;
    ScriptedRecount recount;
    recount.failure = kPoolTimeout;
    RestoreVerificationReport report = not_checked_report("backup");
    EXPECT_EQ(tag_stats_status(*vault.pool(), report, post_restore, recount),
              RestoreCheckStep::TagTotals);
    EXPECT_FALSE(report.tag_stats.has_value());
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_EQ(recount.sample_calls + recount.switch_off_calls, 1);
  }
}

TEST(TagTotalsCheck, SchemaGapsAndStatusOfTheStateRead) {
  struct GapCase {
    const char* setup;
    unsigned tables;
    unsigned triggers;
    TotalsStatus status;
  };
  const std::vector<GapCase> cases = {
      {"", 0, 0, TotalsStatus::Ready},
      {"DROP TRIGGER trg_tagstats_dt_ai; DROP TRIGGER trg_tagstats_node_au", 0, 2,
       TotalsStatus::TriggersMissing},
      {"DROP TABLE tag_node_totals", 1, 0, TotalsStatus::TablesMissing},
      {kDropAllTables, 4, 0, TotalsStatus::Absent},
      {"DELETE FROM tag_stats_state", 0, 0, TotalsStatus::Absent},
      {"UPDATE tag_stats_state SET valid = 2", 0, 0, TotalsStatus::Filling},
      {"UPDATE tag_stats_state SET valid = 0, tree_dirty = 1", 0, 0, TotalsStatus::Filling},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.setup);
    testing::TempVault vault;
    db::Connection connection = vault.pool()->acquire();
    connection.execute_batch(c.setup);
    const db::tag_stats_fill::SchemaGaps gaps = db::tag_stats_fill::schema_gaps(connection);
    EXPECT_EQ(gaps.missing_tables, c.tables);
    EXPECT_EQ(gaps.missing_triggers, c.triggers);
    EXPECT_EQ(db::tag_stats_fill::totals_status(db::read_tag_stats_state(connection)), c.status);
  }
}

}  // namespace
}  // namespace keldrin::storage
