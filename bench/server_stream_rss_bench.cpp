// A chunked stored file streamed by the host over TLS to a client that reads slower than the
// host decrypts: the resident memory of the process must stay flat (a few 4 MiB pieces)
// whatever the file's size, because the worker waits on the two-piece channel instead of
// decrypting ahead. The host and the slow client share the process, so the figures are an
// upper bound for the host alone.
//
// Run:   build/bench/server_stream_rss_bench                         (256 MiB at 256 MiB/s)
//        build/bench/server_stream_rss_bench --mib=4096 --rate-mib=128   (4 GiB, 32 s)
// Compare "rss_growth_mib" (largest resident size while streaming minus the size before the
// request) between sizes: it should not grow with the file. The file is generated in a
// temporary folder and removed afterwards.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/server/server.hpp"
#include "keldrin/server/staging.hpp"
#include "keldrin/server/stored_files.hpp"
#include "keldrin/server/tls.hpp"
#include "temp_dir.hpp"
#include "tls_client.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

std::uint64_t g_mib = 256;
std::uint64_t g_rate_mib = 256;

// `total` bytes that cycle through one random 4 MiB piece: a large plaintext without a large
// buffer or a second file on disk.
class RepeatingSource final : public storage::ByteSource {
 public:
  explicit RepeatingSource(std::uint64_t total)
      : left_(total), piece_(util::random_bytes(4 << 20)) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({left_, out.size(), piece_.size() - offset_}));
    std::memcpy(out.data(), piece_.data() + offset_, n);
    offset_ = (offset_ + n) % piece_.size();
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::vector<std::uint8_t> piece_;
  std::size_t offset_ = 0;
};

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct BenchHost {
  testing::TempDir dir{"server-stream-bench"};
  std::shared_ptr<const storage::FileKeySet> keys =
      std::make_shared<const storage::FileKeySet>(bench::random_file_keys());
  fs::path file = dir / "patients" / "p" / "originals" / "large.mp4";
  std::uint64_t bytes = g_mib << 20;
  server::HostTls tls;
  std::shared_ptr<server::HostContext> context = std::make_shared<server::HostContext>();
  std::shared_ptr<server::Gate> gate = std::make_shared<server::Gate>(4);
  std::unique_ptr<server::HostServer> host;

  BenchHost() {
    fs::create_directories(file.parent_path());
    RepeatingSource source(bytes);
    storage::encrypt_and_commit_file(file, source, bytes, *keys, 1 << 20);
    tls = server::load_or_create_host_tls(dir.path(), {"localhost", "127.0.0.1"});
    context->file_keys = keys;
    context->metrics->register_gate(4, gate);
    server::Router router;
    router.add("GET", "/files/large.mp4", std::make_shared<const server::RouteGroup>(),
               [this](server::Request&) {
                 auto size = server::probe_stored_file(file, keys.get());
                 auto permit =
                     server::acquire_gate_permit(server::kStreamPermitWait, *context, gate, 4);
                 return server::file_body_response(
                     file, keys, std::get<std::shared_ptr<void>>(std::move(permit)),
                     server::mime_type_for_file("large.mp4"), *size);
               });
    host = server::HostServer::serve_host(tls, "127.0.0.1", 0, router, context);
  }
};

BenchHost& bench_host() {
  static BenchHost host;
  return host;
}

void BM_StreamToSlowReader(benchmark::State& state) {
  BenchHost& host = bench_host();
  double growth = 0;
  for (auto _ : state) {
    const double before = rss_mib();
    std::atomic<bool> done{false};
    std::atomic<double> largest{before};
    std::thread sampler([&] {
      while (!done) {
        const double now = rss_mib();
        if (now > largest) largest = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    server::testclient::Client client(host.host->port());
    const auto [status, received] = client.get_paced("/files/large.mp4", g_rate_mib << 20);
    done = true;
    sampler.join();
    if (status != 200 || received != host.bytes)
      state.SkipWithError("the body did not arrive whole");
    growth = std::max(growth, largest - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(host.bytes) * state.iterations());
  state.counters["file_mib"] = static_cast<double>(g_mib);
  state.counters["rss_growth_mib"] = growth;
}
BENCHMARK(BM_StreamToSlowReader)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--rate-mib=", 11) == 0) {
      g_rate_mib = std::max<std::uint64_t>(1, std::strtoull(argv[i] + 11, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  return bench::run_benchmarks_with_mib(rest_count, rest.data(), g_mib);
}
