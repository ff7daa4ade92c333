// The payload digest of an incoming patient file, streamed through one 4 MiB buffer, against
// `sha256sum` reading the same file (which also hashes the 12 header and manifest bytes). The
// digest is the first thing an import does with a file, so it should run at sha256sum's pace.
//
// Run:   build/bench/transfer_payload_digest_bench            (a 64 MiB file)
//        build/bench/transfer_payload_digest_bench --mib=4096 (4 GiB, as a large study set)
// The file is generated in a temporary folder and removed afterwards; the first iteration
// reads it into the page cache for both contenders. Compare "bytes_per_second".

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/util/random.hpp"
#include "temp_dir.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

std::uint64_t g_mib = 64;

std::string u32_le(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

// A patient-file container of about g_mib MiB: blocks of at most 1 GiB of random bytes.
struct BenchFile {
  testing::TempDir dir{"transfer-digest-bench"};
  fs::path path = dir / "large.kdx";

  BenchFile() {
    constexpr std::uint64_t kBlock = 1ull << 30;
    const std::uint64_t total = g_mib << 20;
    std::vector<std::uint64_t> blocks;
    for (std::uint64_t left = total; left > 0; left -= std::min(left, kBlock))
      blocks.push_back(std::min(left, kBlock));
    std::ofstream out(path, std::ios::binary);
    const std::string manifest = "{}";
    out << "KDPX" << '\x01' << '\x00' << u32_le(static_cast<std::uint32_t>(manifest.size()))
        << manifest << u32_le(static_cast<std::uint32_t>(blocks.size()));
    const std::vector<std::uint8_t> piece = util::random_bytes(4 << 20);
    for (std::uint64_t length : blocks) {
      out << u32_le(static_cast<std::uint32_t>(length));
      for (std::uint64_t left = length; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
  }
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_PayloadDigest(benchmark::State& state) {
  const fs::path& path = bench_file().path;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    transfer::ContainerIndex index = transfer::open_patient_export_file(path);
    benchmark::DoNotOptimize(transfer::compute_payload_digest(index));
    bytes = index.payload_length;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}
BENCHMARK(BM_PayloadDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  const fs::path& path = bench_file().path;
  const std::string command = "sha256sum '" + path.string() + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("sha256sum could not be started");
      return;
    }
    std::array<char, 128> line{};
    benchmark::DoNotOptimize(std::fgets(line.data(), line.size(), pipe));
    if (::pclose(pipe) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(path)) * state.iterations());
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return keldrin::bench::run_benchmarks_with_mib(argc, argv, g_mib);
}
