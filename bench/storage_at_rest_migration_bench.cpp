// The at-rest migration of stored files: MB/s of a whole migrate pass over a folder of plain
// files (read, seal as version 2, temporary write, flush, rename), set beside raw AES-256-GCM
// over the same bytes in memory. The gap is the file work (open, fsync, rename per file).
//
// Run:   build/bench/storage_at_rest_migration_bench
// Compare "bytes_per_second" of BM_MigratePass with BM_RawAesGcm at the same file size.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/storage/at_rest_migration.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/random.hpp"
#include "storage/gcm_cipher.hpp"
#include "temp_dir.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

constexpr int kFiles = 32;

storage::FileKeySet bench_keys() {
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  storage::FileKeySet keys;
  keys.current = db::Key32(bytes);
  return keys;
}

void write_plain_files(const fs::path& data, const std::vector<std::uint8_t>& content) {
  for (int i = 0; i < kFiles; ++i) {
    const fs::path path =
        data / "patients" / ("p" + std::to_string(i % 4)) / ("f" + std::to_string(i));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
}

void BM_MigratePass(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<unsigned>(state.range(1));
  const std::vector<std::uint8_t> content = util::random_bytes(size);
  const storage::FileKeySet keys = bench_keys();
  storage::AtRestMigrationOptions options;
  options.workers = workers;
  util::get_logger("keldrin_core::storage::file_crypto")->set_level(spdlog::level::warn);
  for (auto _ : state) {
    keldrin::testing::TempDir dir("keldrin-bench-at-rest");
    write_plain_files(dir.path(), content);
    const auto start = std::chrono::steady_clock::now();
    const storage::AtRestReport report =
        storage::migrate_files_at_rest(dir.path(), keys, {}, options);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (report.encrypted != kFiles) state.SkipWithError("not every file was converted");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_MigratePass)
    ->ArgsProduct({{64 << 10, 1 << 20, 8 << 20}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_RawAesGcm(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data = util::random_bytes(size);
  const storage::FileKeySet keys = bench_keys();
  storage::detail::GcmCipher cipher(keys.current.bytes(),
                                    storage::detail::GcmCipher::Direction::Encrypt);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      util::fill_random(nonce);
      cipher.seal(nonce, {}, data, tag);
      benchmark::DoNotOptimize(tag);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RawAesGcm)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
