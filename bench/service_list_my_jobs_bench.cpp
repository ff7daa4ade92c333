// The job list the interface polls, on a real encrypted vault whose owner has 100,000 jobs:
// mostly finished long ago, some live, some finished within the last day. Each iteration is
// one history listing (and one of the live jobs only), which must stay cheap however long the
// owner's history grows.

#include <benchmark/benchmark.h>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr int kJobs = 100'000;

// Rows by age: every 50th still live, every 20th finished within the day, the rest finished a
// month ago; a second owner's jobs interleaved so the owner's rows are not contiguous.
void fill(db::Pool& pool) {
  auto connection = pool.acquire();
  connection.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO jobs (id, kind, state, payload, owner_user_id, created_at, finished_at) "
      "SELECT lower(hex(randomblob(16))), 'generate_thumbnail', "
      "CASE WHEN i % 50 = 0 THEN 'queued' ELSE 'done' END, '{}', "
      "CASE WHEN i % 7 = 0 THEN 'other' ELSE 'owner' END, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 days', printf('+%d seconds', i * 20)), "
      "CASE WHEN i % 50 = 0 THEN NULL WHEN i % 20 = 0 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
      "'-2 hours') ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days') END FROM n",
      kJobs);
}

void BM_ListMyJobs(benchmark::State& state) {
  testing::TempVault vault;
  fill(*vault.pool());
  const auto service = service::LocalService::create(vault.pool(), vault.data_folder());
  const bool active_only = state.range(0) != 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    listed = service->list_my_jobs({std::string("owner"), false}, active_only).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["jobs_listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListMyJobs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
