// The job queue in a real encrypted vault. Claim throughput: a pool of 2 or 32 workers
// drains 2,000 queued jobs whose handler does nothing, so the time is the claim, record and
// publish cost. Purge beside claims: 2,000,000 finished rows older than the retention are
// purged in the boot task's batches while one worker claims and finishes jobs; the counter
// longest_claim_ms is the slowest single claim cycle seen during the purge.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
using namespace std::chrono_literals;

class NoopHandler : public jobs::JobHandler {
 public:
  jobs::JobResult run(const jobs::JobContext&, const jobs::JobRow&) override {
    return jobs::JobOutcome{};
  }
};

void queue_jobs(db::Pool& pool, int count) {
  auto connection = pool.acquire();
  connection.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO jobs (id, kind, state, payload, created_at) SELECT lower(hex(randomblob(16))), "
      "'generate_thumbnail', 'queued', '{}', '2026-01-01T00:00:00.000Z' FROM n",
      count);
}

void BM_ClaimThroughput(benchmark::State& state) {
  constexpr int kJobs = 2'000;
  const auto workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempVault vault(testing::TempVault::Options{true, std::max(5u, workers + 2)});
    auto system = jobs::JobSystem::create(vault.pool());
    system->register_handler(jobs::JobKind::GenerateThumbnail, std::make_shared<NoopHandler>());
    queue_jobs(*vault.pool(), kJobs);
    state.ResumeTiming();
    jobs::JobRunnerHandle pool = jobs::run_job_runner(system, workers, false);
    for (;;) {
      auto c = vault.pool()->acquire();
      if (c.query_one<std::int64_t>("SELECT COUNT(*) FROM jobs WHERE state != 'done'") == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    state.PauseTiming();
    pool.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ClaimThroughput)->Arg(2)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PurgeBesideClaims(benchmark::State& state) {
  const auto rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempVault vault;
    jobs::JobTimings timings;
    auto system = jobs::JobSystem::create(
        vault.pool(), jobs::JobSystemOptions{{}, util::system_clock(), {}, timings, {}, {}});
    system->register_handler(jobs::JobKind::GenerateThumbnail, std::make_shared<NoopHandler>());
    vault.pool()->acquire().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO jobs (id, kind, state, payload, created_at, finished_at) SELECT 'old-' || i, "
        "'generate_thumbnail', 'done', '{}', '2020-01-01T00:00:00.000Z', "
        "'2020-01-01T00:00:00.000Z' FROM n",
        rows);
    state.ResumeTiming();

    std::atomic<bool> purging{true};
    std::chrono::steady_clock::duration longest{};
    std::thread claimer([&] {
      jobs::JobWorker worker(system, nullptr);
      jobs::NewJob job;
      job.kind = jobs::JobKind::GenerateThumbnail;
      while (purging.load()) {
        jobs::enqueue_job(*system, job);
        const auto start = std::chrono::steady_clock::now();
        worker.run_cycle();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
      }
    });
    const jobs::StopSignal stop;
    const jobs::PurgeResult result = jobs::purge_finished_jobs(*system, stop);
    purging = false;
    claimer.join();
    state.counters["removed"] = static_cast<double>(result.removed);
    state.counters["longest_claim_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  }
}
BENCHMARK(BM_PurgeBesideClaims)
    ->Arg(2'000'000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
