// The stored-file envelope: sealing and opening throughput of the chunked version 3 envelope
// (compare with `openssl speed -evp aes-256-gcm` on one core; the goal is at least 70% of it),
// memory that stays flat in the file's size (one chunk buffer), and the cost of a ranged read.
//
// Run:   build/bench/storage_envelope_bench
// Bytes per second are reported by Google Benchmark ("bytes_per_second"). For the memory
// figure, compare "max_rss_kib" across the file sizes: it must not grow with them.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <vector>

#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/util/random.hpp"
#include "pattern_source.hpp"
#include "temp_dir.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

storage::FileKeySet bench_keys() {
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  storage::FileKeySet keys;
  keys.current = db::Key32(bytes);
  return keys;
}

class NullSink final : public storage::ByteSink {
 public:
  std::size_t write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
};

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_EnvelopeSeal(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  testing::TempDir dir;
  fs::create_directories(dir / "patients" / "p");
  const auto keys = bench_keys();
  for (auto _ : state) {
    testing::PatternSource source(size);
    storage::encrypt_and_commit_file(dir / "patients" / "p" / "f.bin", source, size, keys,
                                     storage::kImportChunkSize);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}
BENCHMARK(BM_EnvelopeSeal)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_EnvelopeOpen(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  testing::TempDir dir;
  fs::create_directories(dir / "patients" / "p");
  const fs::path file = dir / "patients" / "p" / "f.bin";
  const auto keys = bench_keys();
  testing::PatternSource source(size);
  storage::encrypt_and_commit_file(file, source, size, keys, storage::kImportChunkSize);
  for (auto _ : state) {
    NullSink sink;
    benchmark::DoNotOptimize(storage::decrypt_stored_file_to(file, keys, sink));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}
BENCHMARK(BM_EnvelopeOpen)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// One byte from the middle of a file: two chunk decryptions, whatever the file's size.
void BM_EnvelopeRangedRead(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  testing::TempDir dir;
  fs::create_directories(dir / "patients" / "p");
  const fs::path file = dir / "patients" / "p" / "f.bin";
  const auto keys = bench_keys();
  testing::PatternSource source(size);
  storage::encrypt_and_commit_file(file, source, size, keys, storage::kImportChunkSize);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(storage::read_stored_range(file, &keys, size / 2, size / 2, out));
  }
}
BENCHMARK(BM_EnvelopeRangedRead)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
