// The upkeep of the stored tag counts on real vaults: chunk walkers and sizing, the hold
// ceiling, single fill transactions, whole fill runs, the verification and the switch-off,
// the restore verification's step with the real recount, and the background task.

#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/tag_totals_check.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db::tag_stats_fill {
namespace {

using namespace keldrin::taxonomytest;
using namespace std::chrono_literals;
using Kind = FillReport::Kind;

const std::vector<std::string> kLoggers = {"keldrin_core::taxonomy::tag_stats_fill"};

// Short pauses so that runs over many chunks stay quick; the sizing rules are unchanged.
TagStatsTaskConfig quick_config() {
  TagStatsTaskConfig config;
  config.busy_backoff_base = 1ms;
  config.busy_backoff_cap = 20ms;
  return config;
}

// `patients` patients "p00000"…, each with `documents_each` documents tagged with
// `tags_each` of the document nodes n0…n19 (a small tree below the Documents root), written
// with the counts' triggers at work.
void populate(Connection& c, int patients, int documents_each, int tags_each) {
  c.execute_batch("BEGIN");
  insert_node(c, "n0", std::string_view(kDocumentsRoot));
  for (int i = 1; i < 20; ++i) {
    const std::string parent = i < 5 ? "n0" : "n" + std::to_string(i % 5);
    insert_node(c, "n" + std::to_string(i), std::string_view(parent));
  }
  c.execute(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1) "
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) "
      "SELECT printf('p%05d', i), 'Doe', 'Jo', '1980-01-01' FROM k",
      patients);
  c.execute(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1) "
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) "
      "SELECT printf('d%07d', i), printf('p%05d', i / ?2), 'a.jpg', printf('d%07d', i), 'jpg', "
      "'image/jpeg', 1, "
      "'2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01' FROM k",
      patients * documents_each, documents_each);
  c.execute(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1) "
      "INSERT INTO document_taxonomy (document_id, node_id) "
      "SELECT printf('d%07d', i / ?2), 'n' || ((i * 7 + i / ?2) % 20) FROM k",
      patients * documents_each * tags_each, tags_each);
  c.execute_batch("COMMIT");
}

StateRow state_of(Connection& c) { return taxonomytest::read_state(c); }

void switch_off(Connection& c) { c.execute("UPDATE tag_stats_state SET valid = 0 WHERE id = 1"); }

TEST(TagStatsChunks, AdaptBatchSizeTable) {
  struct Case {
    std::int64_t size, floor, largest;
    Duration elapsed;
    std::optional<Duration> target;
    std::int64_t expected;
  };
  const std::optional<Duration> t = 75ms;
  const std::vector<Case> cases = {
      {400, 100, 500, 150ms, t, 200}, {200, 100, 500, 30ms, t, 250},
      {120, 100, 500, 1s, t, 100},    {60, 100, 500, 1s, t, 60},
      {490, 100, 500, 10ms, t, 500},  {900, 100, 500, 1s, std::nullopt, 900},
      {1, 1, 500, 0ms, t, 2},         {7, 1, 500, 0ms, t, 8},
      {8, 1, 500, 0ms, t, 10},        {50, 1, 0, 0ms, t, 1},
      {50, 1, 1, 1s, t, 1},           {100, 100, 500, 50ms, t, 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.size << " in " << k.elapsed.count() << "ns");
    EXPECT_EQ(adapt_batch_size(k.size, k.floor, k.largest, k.elapsed, k.target), k.expected);
  }
  EXPECT_EQ(tag_stats_batch_condition("node_id", true, true), "node_id > ?1 AND node_id <= ?2");
  EXPECT_EQ(tag_stats_batch_condition("node_id", true, false), "node_id > ?1");
  EXPECT_EQ(tag_stats_batch_condition("node_id", false, true), "node_id <= ?1");
  EXPECT_EQ(tag_stats_batch_condition("node_id", false, false), "1");
}

TEST(TagStatsChunks, WalkersReadIdsInTextOrder) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  for (const char* id : {"9", "10", "2"}) insert_patient(c, id);
  EXPECT_EQ(next_patients(c, std::nullopt, 100), (std::vector<std::string>{"10", "2", "9"}));
  EXPECT_EQ(next_patients(c, std::string("10"), 1), (std::vector<std::string>{"2"}));

  // 3 seeded roots sort after these ids ("a0…").
  for (int i = 0; i < 61; ++i) insert_node(c, fmt::format("0{:03}", i), std::nullopt, "library");
  const std::int64_t all = c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_nodes");
  ASSERT_EQ(all, 64);
  EXPECT_EQ(next_nodes(*vault.pool(), std::nullopt, 32), "0031");
  EXPECT_EQ(next_nodes(*vault.pool(), std::string("0031"), 32),
            std::string(kDocumentsRoot));  // exactly 32 left
  EXPECT_EQ(next_nodes(*vault.pool(), std::string(kDocumentsRoot), 32), std::nullopt);
  EXPECT_EQ(next_nodes(*vault.pool(), std::string("0032"), 32), std::nullopt);  // 31 left
}

TEST(TagStatsChunks, PauseAndWaitEndOnShutdown) {
  util::ShutdownSignal shutdown;
  TagStatsTaskConfig config;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pause_between(0ms, config, nullptr));  // still the shortest pause, 50 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    shutdown.request_stop();
  });
  EXPECT_TRUE(pause_between(2min, config, &shutdown));  // would be 30 s without the stop
  stopper.join();
  EXPECT_TRUE(wait_or_shutdown(1h, shutdown));  // at once once stopped
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(TagStatsHoldCeiling, InterruptsOnlyWhenArmedAndPastTheDeadline) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  const std::string slow =
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300000) SELECT "
      "SUM(i) FROM k";
  {
    HoldCeiling ceiling(c);
    EXPECT_EQ(c.query_one<std::int64_t>(slow), 45000150000);  // never armed
    EXPECT_FALSE(ceiling.has_tripped());
    ceiling.set_deadline_after(0ns);
    EXPECT_EQ(c.query_one<std::int64_t>("SELECT 1"), 1);  // fewer steps than one check period
    const AppError error = testing::error_of([&] { c.query_one<std::int64_t>(slow); });
    EXPECT_EQ(database_error_code(error), 9);
    EXPECT_TRUE(ceiling.has_tripped());
    ceiling.disarm();
    EXPECT_EQ(c.query_one<std::int64_t>(slow), 45000150000);
    EXPECT_TRUE(ceiling.has_tripped());           // never cleared
    ceiling.set_deadline_after(Duration::max());  // saturates to never
    EXPECT_EQ(c.query_one<std::int64_t>(slow), 45000150000);
  }
  // Removed with the ceiling: the connection runs long statements again.
  EXPECT_EQ(c.query_one<std::int64_t>(slow), 45000150000);
}

TEST(TagStatsFill, EmptyVaultFillsInOnePatientAndOneTotalsStep) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  switch_off(c);
  FillRequest request;
  const FillReport first = fill_chunk(pool, request);
  EXPECT_EQ(first.kind, Kind::PatientsDone);
  EXPECT_TRUE(first.restarted);
  EXPECT_EQ(first.patients, 0);
  EXPECT_EQ(first.rows, 0);
  EXPECT_GE(first.token, 2);
  EXPECT_EQ(read_valid(c), first.token);

  FillRequest totals;
  totals.totals = true;
  totals.token = first.token;
  EXPECT_EQ(fill_chunk(pool, totals).kind, Kind::TotalsComplete);
  EXPECT_EQ(state_of(c), (StateRow{1, 0, std::nullopt}));
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT patients_total FROM tag_stats_state"), 0);
  EXPECT_EQ(fill_chunk(pool, request).kind, Kind::AlreadyValid);
}

TEST(TagStatsFill, PatientChunksMoveTheResumePointAndRestartOnASwitchOff) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  populate(c, 250, 1, 2);
  c.execute("UPDATE tag_patient_documents SET document_count = 99");  // wrong until rewritten
  switch_off(c);
  FillRequest request;
  request.limit = 100;
  const FillReport a = fill_chunk(pool, request);
  EXPECT_EQ(a.kind, Kind::PatientChunk);
  EXPECT_EQ(a.patients, 100);
  EXPECT_EQ(state_of(c).fill_after, "p00099");

  // A prefetch read for another token is ignored.
  request.prefetch = PrefetchedChunk{{"p00249"}, std::string("p00099"), a.token + 1};
  const FillReport b = fill_chunk(pool, request);
  EXPECT_EQ(b.kind, Kind::PatientChunk);
  EXPECT_FALSE(b.restarted);
  EXPECT_EQ(b.token, a.token);
  EXPECT_EQ(b.patients, 100);
  EXPECT_EQ(state_of(c).fill_after, "p00199");

  request.prefetch.reset();
  const FillReport last = fill_chunk(pool, request);
  EXPECT_EQ(last.kind, Kind::PatientsDone);
  EXPECT_EQ(last.patients, 50);
  EXPECT_EQ(state_of(c).fill_after, "p00199");  // the final chunk leaves it

  // A switch-off in between: the totals step sees it, the next patients step restarts.
  switch_off(c);
  FillRequest totals;
  totals.totals = true;
  totals.token = a.token;
  EXPECT_EQ(fill_chunk(pool, totals).kind, Kind::TotalsStateChanged);
  const FillReport again = fill_chunk(pool, request);
  EXPECT_TRUE(again.restarted);
  EXPECT_NE(again.token, a.token);
  EXPECT_EQ(again.patients, 100);
}

TEST(TagStatsFill, BlocksCommitNothing) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  {
    std::string parent = kDocumentsRoot;
    for (int level = 1; level <= 33; ++level) {
      const std::string id = "c" + std::to_string(level);
      if (level == 33) {
        // Only a direct re-parenting can make a branch deeper than the limit.
        insert_node(c, id, std::string_view(kDocumentsRoot));
        c.execute("UPDATE taxonomy_nodes SET parent_id = ? WHERE id = ?", parent, id);
      } else {
        insert_node(c, id, std::string_view(parent));
      }
      parent = id;
    }
  }
  c.execute("UPDATE tag_stats_state SET valid = 0, tree_dirty = 0 WHERE id = 1");
  const FillReport deep = fill_chunk(pool, FillRequest{});
  EXPECT_EQ(deep.kind, Kind::Blocked);
  EXPECT_EQ(deep.block, (FillBlock{FillBlock::Kind::TreeTooDeep}));
  EXPECT_EQ(state_of(c), (StateRow{0, 0, std::nullopt}));  // no token written

  c.execute("UPDATE tag_stats_state SET tree_dirty = 1 WHERE id = 1");
  EXPECT_EQ(fill_chunk(pool, FillRequest{}).block, (FillBlock{FillBlock::Kind::TreeDirty}));
  c.execute_batch("DROP TRIGGER trg_tagstats_dt_au");
  EXPECT_EQ(fill_chunk(pool, FillRequest{}).block,
            (FillBlock{FillBlock::Kind::SchemaIncomplete, 0, 1}));
  EXPECT_EQ(fill_block_text(FillBlock{FillBlock::Kind::SchemaIncomplete, 0, 1}),
            "SchemaIncomplete { tables: 0, triggers: 1 }");
}

TEST(TagStatsFill, RunOverTwentyThousandPatientsStaysUnderTheCeiling) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  populate(c, 20000, 2, 5);  // 40,000 documents, 200,000 document tags
  ASSERT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM document_taxonomy"), 200000);
  const CountTables expected = full_recount(c);
  c.execute("DELETE FROM tag_patient_documents WHERE patient_id < 'p01000'");
  c.execute("UPDATE tag_node_totals SET document_count = 0");
  switch_off(c);

  testing::LogCapture log(kLoggers);
  util::ShutdownSignal shutdown;
  const TagStatsTaskConfig config = quick_config();
  FillRunStats stats;
  const FillRunOutcome outcome = fill_run(config, pool, shutdown, &stats);
  EXPECT_EQ(fill_run_outcome_text(outcome), "Completed");
  EXPECT_EQ(state_of(c), (StateRow{1, 0, std::nullopt}));
  EXPECT_EQ(stored_counts(c), expected);
  EXPECT_EQ(stats.patients, 20000u);
  EXPECT_GE(stats.chunks, 40u);  // at most 500 patients a chunk
  EXPECT_EQ(log.matching("tag search totals: fill started resumed=false patients_total=").size(),
            1u);
  EXPECT_EQ(log.matching("tag search totals: fill complete, the stored counts are valid").size(),
            1u);
  // The ceiling stops any statement that runs past it, so no committed transaction's work
  // held the lock much longer (one progress period and the statements' own ends).
  EXPECT_LT(stats.longest_committed_before_commit, config.hold_ceiling + 100ms);
}

TEST(TagStatsFill, RunStopsOnShutdownAndTheNextRunResumes) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  populate(c, 1000, 1, 2);
  const CountTables expected = full_recount(c);
  switch_off(c);
  TagStatsTaskConfig config = quick_config();
  config.step_limit = 3;
  util::ShutdownSignal shutdown;
  EXPECT_EQ(fill_run(config, pool, shutdown).kind, FillRunOutcome::Kind::StepLimit);
  EXPECT_TRUE(state_of(c).fill_after.has_value());

  testing::LogCapture log(kLoggers);
  config.step_limit.reset();
  EXPECT_EQ(fill_run(config, pool, shutdown).kind, FillRunOutcome::Kind::Completed);
  EXPECT_EQ(log.matching("fill started resumed=true").size(), 1u);
  EXPECT_EQ(stored_counts(c), expected);

  switch_off(c);
  shutdown.request_stop();
  EXPECT_EQ(fill_run(config, pool, shutdown).kind, FillRunOutcome::Kind::Stopped);
  EXPECT_EQ(log.matching("fill interrupted, it resumes from its last chunk").size(), 1u);
}

TEST(TagStatsVerify, CleanCountsVerifyInBothModes) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  populate(c, 150, 2, 3);
  const TagStatsTaskConfig config = quick_config();
  for (const VerifyMode mode : {VerifyMode::Full(), VerifyMode::Sampled(20, 200)}) {
    const VerifyOutcome outcome = verify_tag_stats(pool, config, mode, nullptr);
    ASSERT_TRUE(outcome.verdict.has_value());
    EXPECT_EQ(outcome.verdict->findings(), 0u);
    EXPECT_EQ(outcome.verdict->patients_checked, 150u);
    EXPECT_EQ(outcome.verdict->full, mode.full);
  }
  EXPECT_EQ(
      verify_tag_stats(pool, config, VerifyMode::Full(), nullptr).verdict->nodes_checked,
      static_cast<std::uint64_t>(c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_nodes")));
  EXPECT_EQ(state_of(c), (StateRow{1, 0, std::nullopt}));

  switch_off(c);
  const VerifyOutcome off = verify_tag_stats(pool, config, VerifyMode::Full(), nullptr);
  EXPECT_FALSE(off.verdict.has_value());
  EXPECT_FALSE(off.shutdown);
}

TEST(TagStatsVerify, SampledRunCoversItsPatientBudgetAndShutdownStopsIt) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  populate(c, 1000, 1, 2);
  const TagStatsTaskConfig config = quick_config();
  // Whatever patient the walk starts after, a second walk from the first patient makes up
  // the budget.
  for (int run = 0; run < 3; ++run) {
    const VerifyOutcome outcome =
        verify_tag_stats(pool, config, VerifyMode::Sampled(20, 200), nullptr);
    ASSERT_TRUE(outcome.verdict.has_value());
    EXPECT_EQ(outcome.verdict->patients_checked, 200u);
    EXPECT_GT(outcome.verdict->nodes_checked, 0u);
    EXPECT_LE(outcome.verdict->nodes_checked, 64u);
    EXPECT_EQ(outcome.verdict->findings(), 0u);
  }
  util::ShutdownSignal shutdown;
  shutdown.request_stop();
  c.execute("UPDATE tag_node_totals SET document_count = 0");  // wrong, but the check stops first
  const SwitchOffResult stopped =
      check_and_switch_off(pool, "nightly", config, VerifyMode::Full(), &shutdown);
  EXPECT_EQ(stopped.kind, SwitchOffResult::Kind::Stopped);
  EXPECT_EQ(state_of(c).valid, 1);
}

TEST(TagStatsVerify, EachKindOfDamageIsFoundAndSwitchedOffOnce) {
  struct Case {
    const char* what;
    const char* damage;
    std::uint64_t closure, patient_rows, node_totals;
    bool patients_total;
  };
  const std::vector<Case> cases = {
      {"node total",
       "UPDATE tag_node_totals SET document_count = document_count + 1 "
       "WHERE node_id = (SELECT MIN(node_id) FROM tag_node_totals)",
       0, 0, 1, false},
      // A wrong per-patient row also makes its node's sum differ from the stored total.
      {"patient row",
       "UPDATE tag_patient_documents SET document_count = document_count + 5 WHERE (node_id, "
       "patient_id) = "
       "(SELECT node_id, patient_id FROM tag_patient_documents ORDER BY node_id, patient_id LIMIT "
       "1)",
       0, 1, 1, false},
      // An extra pair over a category that carries no document changes no expected count.
      {"closure row",
       "INSERT INTO taxonomy_closure (ancestor_id, descendant_id, depth) "
       "VALUES ('n19', 'a0000000-0000-0000-0000-0000000000d3', 9)",
       1, 0, 0, false},
      {"patient count", "UPDATE tag_stats_state SET patients_total = 3", 0, 0, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::TempVault vault;
    Pool& pool = *vault.pool();
    Connection c = pool.acquire();
    populate(c, 40, 2, 3);
    c.execute_batch(k.damage);
    testing::LogCapture log(kLoggers);
    const SwitchOffResult result =
        check_and_switch_off(pool, "weekly", quick_config(), VerifyMode::Full(), nullptr);
    ASSERT_EQ(result.kind, SwitchOffResult::Kind::SwitchedOff);
    const TagStatsVerdict& v = *result.verdict;
    EXPECT_EQ(v.closure, k.closure);
    EXPECT_EQ(v.patient_rows, k.patient_rows);
    EXPECT_EQ(v.node_totals, k.node_totals);
    EXPECT_EQ(v.patients_total, k.patients_total);
    EXPECT_EQ(state_of(c).valid, 0);
    const auto errors = log.matching("tag search totals did not match the records: switched off");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, "error");
    EXPECT_NE(errors[0].message.find("origin=weekly findings=" + std::to_string(v.findings())),
              std::string::npos);

    // Already off: skipped, nothing written, no second event.
    const SwitchOffResult again =
        check_and_switch_off(pool, "weekly", quick_config(), VerifyMode::Full(), nullptr);
    EXPECT_EQ(again.kind, SwitchOffResult::Kind::Skipped);
    EXPECT_EQ(again.status, TotalsStatus::Filling);
    EXPECT_EQ(log.matching("did not match the records").size(), 1u);
  }
}

TEST(TagStatsVerify, RestoreStepWithTheRealRecount) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  populate(c, 30, 2, 2);
  StoredTotalsRecount recount(quick_config());

  records::RestoreVerificationReport clean;
  EXPECT_EQ(storage::tag_stats_status(pool, clean, true, recount), std::nullopt);
  ASSERT_TRUE(clean.tag_stats.has_value());
  EXPECT_EQ(clean.tag_stats->state, "ready");
  EXPECT_TRUE(clean.tag_stats->checked);
  EXPECT_EQ(clean.tag_stats->mismatches, 0u);
  EXPECT_EQ(clean.tag_stats->patients_checked, 30u);
  EXPECT_TRUE(clean.warnings.empty());

  c.execute(
      "UPDATE tag_node_totals SET patient_count = 99 WHERE node_id = (SELECT MIN(node_id) FROM "
      "tag_node_totals)");
  records::RestoreVerificationReport backup;
  EXPECT_EQ(storage::tag_stats_status(pool, backup, false, recount), std::nullopt);
  EXPECT_EQ(backup.tag_stats->mismatches, 1u);
  EXPECT_EQ(backup.warnings,
            (std::vector<std::string>{storage::tag_totals_mismatch_warning(false, 1)}));
  EXPECT_EQ(state_of(c).valid, 1);  // a backup is only observed

  records::RestoreVerificationReport restored;
  EXPECT_EQ(storage::tag_stats_status(pool, restored, true, recount), std::nullopt);
  EXPECT_EQ(restored.tag_stats->mismatches, 1u);
  EXPECT_TRUE(restored.tag_stats->rebuild_requested);
  EXPECT_EQ(restored.warnings,
            (std::vector<std::string>{storage::tag_totals_mismatch_warning(true, 1)}));
  EXPECT_EQ(state_of(c).valid, 0);
}

TEST(TagStatsTask, RefillsSwitchedOffCountsAndStopsOnShutdown) {
  testing::TempVault vault;
  std::shared_ptr<Pool> pool = vault.pool();
  Connection c = pool->acquire();
  populate(c, 300, 1, 2);
  const CountTables expected = full_recount(c);
  c.execute("DELETE FROM tag_patient_documents");
  switch_off(c);

  testing::LogCapture log(kLoggers);
  util::ShutdownSignal shutdown;
  TagStatsTaskConfig config = quick_config();
  config.start_delay = 0s;  // raised to 1 s
  config.look_interval = 50ms;
  std::thread task = spawn(config, pool, shutdown);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (state_of(c).valid != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  shutdown.request_stop();
  task.join();
  EXPECT_EQ(state_of(c), (StateRow{1, 0, std::nullopt}));
  EXPECT_EQ(stored_counts(c), expected);
  EXPECT_EQ(log.matching("tag search totals: fill complete").size(), 1u);
  // The first full check's time was stored for the weekly schedule.
  EXPECT_TRUE(c.query_optional<std::string>(
                   "SELECT value FROM app_config WHERE key = 'tag_stats.last_full_check_at'")
                  .has_value());
}

TEST(TagStatsTask, LastFullCheckRecordTable) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  const Duration week = std::chrono::seconds(604800);
  struct Case {
    std::optional<std::string> stored;
    bool due;
    std::string after;  // the stored text afterwards
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "1000000"}, {"junk", false, "1000000"},
      {"2000000", false, "1000000"},  // in the future
      {"395200", true, "395200"},     // exactly a week ago
      {"+395201", false, "+395201"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored.value_or("none"));
    c.execute("DELETE FROM app_config WHERE key = 'tag_stats.last_full_check_at'");
    if (k.stored) {
      c.execute("INSERT INTO app_config (key, value) VALUES ('tag_stats.last_full_check_at', ?)",
                *k.stored);
    }
    EXPECT_EQ(last_full_check(pool, 1000000, week), k.due);
    EXPECT_EQ(c.query_one<std::string>(
                  "SELECT value FROM app_config WHERE key = 'tag_stats.last_full_check_at'"),
              k.after);
  }
}

}  // namespace
}  // namespace keldrin::db::tag_stats_fill
