// Load on the host's HTTPS server: the real server (TLS, router, layers, worker pool) on
// loopback, driven by wrk against /health and /version. Each benchmark is one wrk run; its
// figures are counters: `requests_per_s`, the 50th and 99th latency percentiles in ms, and the
// answers that were no 2xx and the socket errors (both should be 0).
//
//   build/bench/server_load_bench
//   KELDRIN_BENCH_WRK_SECONDS=30 KELDRIN_BENCH_WRK_CONNECTIONS=200 build/bench/server_load_bench
//
// wrk comes from the Debian package of that name (scripts/install-deps.sh).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "keldrin/server/route_table.hpp"
#include "keldrin/server/tls.hpp"
#include "temp_dir.hpp"

namespace {

using namespace keldrin;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// One host for the whole program, as a workstation would serve its clients.
struct Host {
  Host() {
    auto tls = server::load_or_create_host_tls(dir.path(), {"localhost", "127.0.0.1"});
    auto context = std::make_shared<server::HostContext>();
    context->version = "bench";
    auto table = server::build_router_with_default_budgets(context);
    host = server::HostServer::serve_host(tls, "127.0.0.1", 0, std::move(table.router), context);
  }
  keldrin::testing::TempDir dir{"keldrin-load-bench"};
  std::unique_ptr<server::HostServer> host;
};

Host& shared_host() {
  static Host host;
  return host;
}

// "603.00us", "2.31ms", "1.02s" in milliseconds.
double as_ms(const std::string& number, const std::string& unit) {
  const double value = std::stod(number);
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  if (unit == "m") return value * 60'000.0;
  return value;
}

std::optional<std::string> run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    output.append(buffer.data(), n);
  }
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  return output;
}

double first_match(const std::string& text, const std::regex& pattern, bool with_unit = false) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return 0;
  return with_unit ? as_ms(match[1], match[2]) : std::stod(match[1]);
}

void BM_WrkAgainstTheHost(benchmark::State& state, const char* path) {
  if (!run("command -v wrk >/dev/null 2>&1")) {
    state.SkipWithError("wrk is not installed (scripts/install-deps.sh)");
    return;
  }
  const std::size_t seconds = env_or("KELDRIN_BENCH_WRK_SECONDS", 10);
  const std::size_t connections = env_or("KELDRIN_BENCH_WRK_CONNECTIONS", 64);
  const std::size_t threads = env_or("KELDRIN_BENCH_WRK_THREADS", 4);
  const std::string url = "https://127.0.0.1:" + std::to_string(shared_host().host->port()) + path;
  const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" +
                              std::to_string(connections) + " -d" + std::to_string(seconds) + "s " +
                              url + " 2>&1";
  std::string output;
  for (auto _ : state) {
    auto result = run(command);
    if (!result) {
      state.SkipWithError("wrk failed");
      return;
    }
    output = *result;
  }
  static const std::regex rate(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex p50(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)");
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
  static const std::regex non_2xx(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  static const std::regex socket_errors(
      R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))");
  state.counters["requests_per_s"] = first_match(output, rate);
  state.counters["p50_ms"] = first_match(output, p50, true);
  state.counters["p99_ms"] = first_match(output, p99, true);
  state.counters["non_2xx"] = first_match(output, non_2xx);
  std::smatch errors;
  double socket_error_count = 0;
  if (std::regex_search(output, errors, socket_errors)) {
    for (int i = 1; i <= 4; ++i) socket_error_count += std::stod(errors[i]);
  }
  state.counters["socket_errors"] = socket_error_count;
  state.counters["connections"] = static_cast<double>(connections);
  if (first_match(output, rate) == 0)
    state.SkipWithError(("no rate in wrk's output: " + output).c_str());
}

BENCHMARK_CAPTURE(BM_WrkAgainstTheHost, health, "/health")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkAgainstTheHost, version, "/version")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
