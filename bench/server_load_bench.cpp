// Load on the host's HTTPS server: the real server (TLS, router, layers, worker pool) on
// loopback, driven by wrk against /health and /version, against /api/get_patient signed in on a
// real vault (read as a ratio of /health's rate), and against /metrics over a jobs table of
// KELDRIN_BENCH_JOB_ROWS rows (2 million by default). Each benchmark is one wrk run; its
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

#include <fstream>

#include "host_test_support.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/tls.hpp"
#include "service_vault.hpp"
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

// A host in front of a real vault with every route, a signed-in account, one patient and a
// jobs table of `job_rows` finished jobs; wrk's request script posts get_patient.
struct VaultHost {
  VaultHost() {
    vault.clock().set(util::utc_now_millis());
    auto tls = server::load_or_create_host_tls(vault.data_folder(), {"localhost", "127.0.0.1"});
    context = server::testhost::vault_context(vault);
    context->metrics_token = "bench-metrics-token";
    {
      auto connection = context->pool->acquire();
      connection.execute(
          "INSERT OR IGNORE INTO roles (id, name, permissions, is_system) VALUES (?, NULL, "
          "'[]', 0)",
          std::string("bench"));
    }
    const std::vector<std::string> permissions = {"view_patient_list", "view_patient_file",
                                                  "view_all_patients"};
    context->role_policy->set_role_permissions("bench", permissions);
    token = server::testhost::sign_in(*context->pool, "bench", "bench").token;
    patient_id = testing::make_patient(vault.service()).id;
    fill_jobs(env_or("KELDRIN_BENCH_JOB_ROWS", 2'000'000));
    auto table = server::build_router_with_default_budgets(context);
    host = server::HostServer::serve_host(tls, "127.0.0.1", 0, std::move(table.router), context);
    script = vault.data_folder() / "get_patient.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.body = '{\"id\":\"" << patient_id << "\"}'\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n";
  }

  // Jobs spread over the five states, as a busy year would leave them, written by one
  // statement.
  void fill_jobs(std::size_t rows) {
    if (rows == 0) return;
    auto connection = context->pool->acquire();
    connection.execute(
        "INSERT INTO jobs (id, kind, state, payload, created_at) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "SELECT 'bench-job-' || i, 'generate_thumbnail', "
        "CASE i % 5 WHEN 0 THEN 'done' WHEN 1 THEN 'failed' WHEN 2 THEN 'cancelled' "
        "WHEN 3 THEN 'queued' ELSE 'running' END, '{}', '2026-01-01T00:00:00Z' FROM n",
        static_cast<std::int64_t>(rows));
  }

  testing::ServiceVault vault;
  std::shared_ptr<server::HostContext> context;
  std::string token;
  std::string patient_id;
  std::filesystem::path script;
  std::unique_ptr<server::HostServer> host;
};

VaultHost& vault_host() {
  static VaultHost host;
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

void run_wrk(benchmark::State& state, std::uint16_t port, const std::string& path,
             const std::string& extra);

void BM_WrkAgainstTheHost(benchmark::State& state, const char* path) {
  run_wrk(state, shared_host().host->port(), path, "");
}

void BM_WrkAgainstTheVault(benchmark::State& state, const char* what) {
  VaultHost& host = vault_host();
  if (std::string_view(what) == "get_patient") {
    run_wrk(state, host.host->port(), "/api/get_patient", "-s " + host.script.string() + " ");
  } else {
    run_wrk(state, host.host->port(), "/metrics", "-H 'x-kd-metrics-token: bench-metrics-token' ");
  }
}

void run_wrk(benchmark::State& state, std::uint16_t port, const std::string& path,
             const std::string& extra) {
  if (!run("command -v wrk >/dev/null 2>&1")) {
    state.SkipWithError("wrk is not installed (scripts/install-deps.sh)");
    return;
  }
  const std::size_t seconds = env_or("KELDRIN_BENCH_WRK_SECONDS", 10);
  const std::size_t connections = env_or("KELDRIN_BENCH_WRK_CONNECTIONS", 64);
  const std::size_t threads = env_or("KELDRIN_BENCH_WRK_THREADS", 4);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" +
                              std::to_string(connections) + " -d" + std::to_string(seconds) + "s " +
                              extra + url + " 2>&1";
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

// Both on the vault's host: compare get_patient's rate with /health's above.
BENCHMARK_CAPTURE(BM_WrkAgainstTheVault, get_patient, "get_patient")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkAgainstTheVault, metrics_over_job_rows, "metrics")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
