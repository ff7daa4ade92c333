// Opening the vault: an up-to-date open, migrating an empty database to the last version,
// and converting a plaintext database to SQLCipher in place.
//
// Run:   build/bench/db_open_bench
// The conversion runs at 1 and 16 MiB by default. For another size (the 1 GiB case):
//   KELDRIN_BENCH_CONVERT_MIB=1024 build/bench/db_open_bench --benchmark_filter=Convert
// It needs about three times that size free in the temporary folder (the plaintext file, the
// encrypted copy, and a copy of the source kept between iterations).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

db::Key32 bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return db::Key32(bytes);
}

void BM_OpenUpToDateVault(benchmark::State& state) {
  testing::TempVault vault;
  vault.close();
  const auto options = vault.open_options();
  for (auto _ : state) {
    auto pool = db::open_database(options);
    benchmark::DoNotOptimize(pool.get());
  }
}
BENCHMARK(BM_OpenUpToDateVault)->Unit(benchmark::kMillisecond);

void BM_MigrateEmptyDatabaseToLastVersion(benchmark::State& state) {
  testing::TempDir dir{"keldrin-bench-migrate"};
  const db::Key32 key = bench_key();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto file = dir / ("empty-" + std::to_string(round++) + ".db");
    auto pool =
        db::Pool::open(db::database_connect_options(file, key, false), db::vault_pool_options(1));
    db::Connection connection = pool->acquire();
    state.ResumeTiming();
    db::MIGRATOR().run(connection);
  }
}
BENCHMARK(BM_MigrateEmptyDatabaseToLastVersion)->Unit(benchmark::kMillisecond);

// A migrated plaintext vault with `mib` MiB of 4 KiB rows in an extra table.
void make_plaintext_vault(const std::filesystem::path& file, std::int64_t mib) {
  db::OpenDatabaseOptions plain;
  plain.file = file;
  auto pool = db::open_database(plain);
  db::Connection c = pool->acquire();
  c.execute_batch("CREATE TABLE bulk (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)");
  const std::vector<std::uint8_t> payload(4096, 0x5a);
  db::Transaction tx(c);
  db::Statement insert = c.prepare("INSERT INTO bulk (payload) VALUES (?)");
  for (std::int64_t i = 0; i < mib * 256; ++i) {
    insert.bind(1, payload);
    insert.execute();
    insert.reset();
  }
  tx.commit();
}

void BM_ConvertPlaintextDatabase(benchmark::State& state) {
  testing::TempDir dir{"keldrin-bench-convert"};
  const auto source = dir / "source" / "keldrin.db";
  std::filesystem::create_directories(source.parent_path());
  make_plaintext_vault(source, state.range(0));
  db::OpenDatabaseOptions options;
  options.file = dir / "vault" / "db" / "keldrin.db";
  options.key = bench_key();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir / "vault");
    std::filesystem::create_directories(options.file.parent_path());
    std::filesystem::copy_file(source, options.file);
    state.ResumeTiming();
    auto pool = db::open_database(options);
    benchmark::DoNotOptimize(pool.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1024 *
                          1024);
}

void convert_sizes(benchmark::internal::Benchmark* bench) {
  if (const char* mib = std::getenv("KELDRIN_BENCH_CONVERT_MIB"); mib != nullptr && *mib != '\0') {
    bench->Arg(std::atoll(mib));
  } else {
    bench->Arg(1)->Arg(16);
  }
}
BENCHMARK(BM_ConvertPlaintextDatabase)
    ->Apply(convert_sizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
