// Portable backup throughput: writing and verifying a backup of a vault whose store holds
// 64 MiB of files, against raw AES-256-GCM over the same bytes (the floor the format's
// sealing, framing and digest run above); and the cost of one backup-key derivation, which
// every opening pays once (and a differential restore twice, for its base).
//
// Run:   build/bench/storage_portable_backup_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/storage/backup_crypto.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 8 * 1024 * 1024;
constexpr int kFiles = 8;

struct BackupBench {
  testing::TempVault vault;
  fs::path destination = vault.data_folder().parent_path() / "bench.kdbk";
  BackupBench() {
    std::string content(kFileSize, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path =
          vault.data_folder() / "library" / "originals" / ("file-" + std::to_string(i) + ".bin");
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
    }
  }
  storage::PortableBackupRequest request() const {
    storage::PortableBackupRequest r;
    r.data_folder = vault.data_folder();
    r.live_pool = vault.pool();
    r.passphrase = "benchmark passphrase";
    r.destination = destination;
    r.database_key = vault.key();
    return r;
  }
};

BackupBench& bench() {
  static BackupBench instance;
  return instance;
}

void BM_BuildPortableBackup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(storage::build_portable_backup(bench().request()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_BuildPortableBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPortableBackup(benchmark::State& state) {
  storage::build_portable_backup(bench().request());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        storage::verify_backup_file(bench().destination, "benchmark passphrase"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_VerifyPortableBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: sealing the same bytes in 4 MiB pieces, nothing written.
void BM_RawAesGcmSeal(benchmark::State& state) {
  const std::vector<std::uint8_t> piece(4 * 1024 * 1024, 0x5a);
  storage::BackupKey key{};
  for (auto _ : state) {
    for (std::size_t done = 0; done < kFiles * kFileSize; done += piece.size()) {
      benchmark::DoNotOptimize(storage::seal(piece, key, {}));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_RawAesGcmSeal)->Unit(benchmark::kMillisecond);

void BM_DeriveBackupKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        storage::derive_backup_key("benchmark passphrase", "00112233445566778899aabbccddeeff"));
  }
}
BENCHMARK(BM_DeriveBackupKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
