// The recount of the stored tag counts in a real encrypted vault: how many patients a fill
// run counts per second, and the longest write-lock hold of its transactions while another
// writer keeps tagging documents at the same time (with the counts' own triggers at work).
//
//   ./db_tag_stats_fill_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
using namespace std::chrono_literals;
namespace fill = db::tag_stats_fill;

constexpr char kDocumentsRoot[] = "a0000000-0000-0000-0000-0000000000d3";

// `patients` patients with two documents each, five tags per document over 20 categories.
void populate(db::Connection& c, int patients) {
  c.execute_batch("BEGIN");
  c.execute(
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('n0', 'n0', ?1, ?1, "
      "'document')",
      std::string(kDocumentsRoot));
  for (int i = 1; i < 20; ++i) {
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES (?1, ?1, ?2, ?3, "
        "'document')",
        "n" + std::to_string(i), i < 5 ? std::string("n0") : "n" + std::to_string(i % 5),
        std::string(kDocumentsRoot));
  }
  c.execute(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1) "
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) "
      "SELECT printf('p%06d', i), 'Doe', 'Jo', '1980-01-01' FROM k",
      patients);
  c.execute(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1) "
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) "
      "SELECT printf('d%07d', i), printf('p%06d', i / 2), 'a.jpg', printf('d%07d', i), 'jpg', "
      "'image/jpeg', 1, "
      "'2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01' FROM k",
      patients * 2);
  c.execute(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1) "
      "INSERT INTO document_taxonomy (document_id, node_id) "
      "SELECT printf('d%07d', i / 5), 'n' || ((i * 7 + i / 5) % 20) FROM k",
      patients * 10);
  c.execute_batch("COMMIT");
}

void BM_FillRun(benchmark::State& state) {
  const int patients = static_cast<int>(state.range(0));
  const bool with_writer = state.range(1) != 0;
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  {
    db::Connection c = pool.acquire();
    populate(c, patients);
  }
  fill::TagStatsTaskConfig config;
  std::int64_t longest_us = 0;
  std::int64_t writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      db::Connection c = pool.acquire();
      c.execute("UPDATE tag_stats_state SET valid = 0 WHERE id = 1");
    }
    std::atomic<bool> stop{false};
    std::thread writer;
    if (with_writer) {
      // Tags and untags one document after another, each in its own short transaction.
      writer = std::thread([&] {
        db::Connection c = pool.acquire();
        for (int i = 0; !stop.load(); ++i) {
          try {
            const std::string document =
                "d" + std::string(7 - std::to_string(i % (patients * 2)).size(), '0') +
                std::to_string(i % (patients * 2));
            c.execute(
                "INSERT OR IGNORE INTO document_taxonomy (document_id, node_id) VALUES (?, 'n19')",
                document);
            c.execute("DELETE FROM document_taxonomy WHERE document_id = ? AND node_id = 'n19'",
                      document);
            ++writes;
          } catch (const AppError&) {
          }
          std::this_thread::sleep_for(2ms);
        }
      });
    }
    state.ResumeTiming();
    util::ShutdownSignal shutdown;
    fill::FillRunStats stats;
    fill::FillRunOutcome outcome = fill::fill_run(config, pool, shutdown, &stats);
    state.PauseTiming();
    stop = true;
    if (writer.joinable()) writer.join();
    if (outcome.kind != fill::FillRunOutcome::Kind::Completed)
      state.SkipWithError("the fill did not complete");
    longest_us = std::max<std::int64_t>(
        longest_us,
        std::chrono::duration_cast<std::chrono::microseconds>(stats.longest_held).count());
    state.ResumeTiming();
  }
  state.counters["patients_per_s"] = benchmark::Counter(
      static_cast<double>(patients) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["longest_hold_ms"] = static_cast<double>(longest_us) / 1000.0;
  state.counters["writer_ops"] = static_cast<double>(writes);
}
// Patients, and whether a concurrent writer runs.
BENCHMARK(BM_FillRun)
    ->Args({20'000, 0})
    ->Args({20'000, 1})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
