// A folder backup of a vault whose store holds many stored files: the snapshot through the
// live pool, the tree copy with a flush per file, the reconcile probe and the publication.
//
// Run:   build/bench/storage_folder_backup_bench
// The store is 64 MiB by default (files of 4 MiB). For the 5 GB figure:
//   KELDRIN_BENCH_STORE_MIB=5120 build/bench/storage_folder_backup_bench
// It needs about twice that size free in the temporary folder.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/storage/folder_backup.hpp"
#include "keldrin/core/util/random.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

std::uint64_t store_mib() {
  const char* text = std::getenv("KELDRIN_BENCH_STORE_MIB");
  return text ? std::strtoull(text, nullptr, 10) : 64;
}

void BM_FolderBackup(benchmark::State& state) {
  testing::TempVault vault;
  const std::uint64_t mib = store_mib();
  const std::vector<std::uint8_t> block = util::random_bytes(4 << 20);
  const fs::path originals = vault.data_folder() / "patients" / "p-1" / "originals";
  fs::create_directories(originals);
  for (std::uint64_t i = 0; i < mib / 4; ++i) {
    std::ofstream out(originals / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
  }
  int second = 0;
  for (auto _ : state) {
    storage::FolderBackupHooks hooks;
    hooks.now = [s = second++] { return util::utc_now_millis() + std::chrono::hours(24 * s); };
    const auto result = storage::create_folder_backup(vault.data_folder(), vault.pool(), hooks);
    state.PauseTiming();
    fs::remove_all(vault.data_folder() / "backups" / result.filename);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(mib << 20) * state.iterations());
}
BENCHMARK(BM_FolderBackup)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
