// The host's status routes over real TLS on loopback: the contract and machine name of
// /version, the uptime of /health, and the /metrics text as Prometheus' own checker reads it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "keldrin/server/route_table.hpp"
#include "route_host.hpp"
#include "temp_dir.hpp"

namespace keldrin::server {
namespace {

using namespace std::chrono_literals;
using testing::RouteHost;

TEST(StatusRoutes, VersionAnswersTheContractAndTheCleanedMachineName) {
  RouteHost host;
  register_core_routes(host.table());
  std::optional<std::string> raw;
  host.context()->computer_name = [&raw] { return raw; };
  host.start();

  const std::string letters100(100, 'H');
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> server_name;
  };
  const std::vector<Case> cases = {
      {"  HOST  ", "HOST"},
      {letters100, std::string(64, 'H')},
      {"\x01\x02" + std::string(70, 'K'), std::string(64, 'K')},
      {"RE\x7f"
       "CEP\x1fTION",
       "RECEPTION"},
      {std::nullopt, std::nullopt},
      {"  \t \x01 ", std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    raw = c.raw;
    auto reply = host.get("/version");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto answer = nlohmann::json::parse(reply.body);
    EXPECT_EQ(answer["contractVersion"], 24);
    if (c.server_name) {
      EXPECT_EQ(answer["serverName"], *c.server_name) << reply.body;
      EXPECT_EQ(reply.body.find("{\"contractVersion\":24,\"serverName\":"), 0u) << reply.body;
    } else {
      EXPECT_FALSE(answer.contains("serverName")) << reply.body;
      EXPECT_EQ(reply.body, "{\"contractVersion\":24}");
    }
  }
}

TEST(StatusRoutes, MachineNameComesFromComputerNameElseTheHostName) {
  const char* before = std::getenv("COMPUTERNAME");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("COMPUTERNAME", "  FRONT-DESK  ", 1);
  EXPECT_EQ(read_computer_name(), "  FRONT-DESK  ") << "cleaning is the route's";
  ::unsetenv("COMPUTERNAME");
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name), 0);
  EXPECT_EQ(read_computer_name(), std::string(name));
  if (saved) ::setenv("COMPUTERNAME", saved->c_str(), 1);
}

TEST(StatusRoutes, HealthAnswersInKeyOrderAndItsUptimeGrows) {
  RouteHost host;
  register_core_routes(host.table());
  host.start();
  auto first = host.get("/health");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.find("{\"status\":\"ok\",\"uptimeSeconds\":"), 0u) << first.body;
  auto a = nlohmann::json::parse(first.body);
  EXPECT_EQ(a["contractVersion"], 24);
  std::this_thread::sleep_for(2100ms);
  auto b = nlohmann::json::parse(host.get("/health").body);
  const auto grown =
      b["uptimeSeconds"].get<std::int64_t>() - a["uptimeSeconds"].get<std::int64_t>();
  EXPECT_GE(grown, 2);
  EXPECT_LE(grown, 3);
}

// What promtool says of the text: its exit code and its output.
std::pair<int, std::string> promtool_check(const std::string& text) {
  keldrin::testing::TempDir dir;
  const auto input = dir.path() / "metrics.txt";
  {
    std::ofstream out(input, std::ios::binary);
    out << text;
  }
  const std::string command =
      std::string(KELDRIN_PROMTOOL) + " check metrics < '" + input.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The text parses and promtool's only remarks are about the unit suffix of the "_ms"
// histograms, whose names dashboards and alerts already use.
::testing::AssertionResult promtool_accepts(const std::string& text) {
  auto [code, output] = promtool_check(text);
  if (code == 0) return ::testing::AssertionSuccess();
  if (code != 3) return ::testing::AssertionFailure() << "exit " << code << ": " << output;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string_view units = "metric names should not contain abbreviated units";
    if (line.size() < units.size() ||
        line.compare(line.size() - units.size(), units.size(), units) != 0 ||
        line.rfind("kd_", 0) != 0 || line.find("_ms ") == std::string::npos) {
      return ::testing::AssertionFailure() << output;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(StatusRoutes, MetricsOfAnEmptyVaultPassPromtoolWithFiveZeroJobSamples) {
  RouteHost host;
  register_core_routes(host.table());
  host.context()->metrics_token = "scrape-token-1";
  host.start();
  auto admin = host.add_account("ada", "admin");

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"session", {{"authorization", "Bearer " + admin.token}}},
      {"token", {{"x-kd-metrics-token", "scrape-token-1"}}},
  };
  for (const auto& c : cases) {
    auto reply = host.get("/metrics", c.headers);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    for (const char* state : {"queued", "running", "done", "failed", "cancelled"}) {
      EXPECT_NE(reply.body.find("\nkd_jobs{state=\"" + std::string(state) + "\"} 0\n"),
                std::string::npos)
          << c.name << " " << state;
    }
    const auto order = reply.body.find("kd_jobs{state=\"queued\"}");
    EXPECT_LT(order, reply.body.find("kd_jobs{state=\"cancelled\"}"));
    EXPECT_NE(reply.body.find("\nkd_sessions_rows 1\n"), std::string::npos) << c.name;
    EXPECT_TRUE(promtool_accepts(reply.body)) << c.name;
  }
  // The check is not lenient: a family without its help text, or a value that is not a
  // number, is refused.
  EXPECT_FALSE(promtool_accepts("kd_x{state=\"a\"} 1\n"));
  EXPECT_FALSE(promtool_accepts("# HELP kd_y y.\n# TYPE kd_y gauge\nkd_y y\n"));
}

TEST(StatusRoutes, MetricsFamiliesWhoseCountFailsAreLeftOut) {
  RouteHost host;
  register_core_routes(host.table());
  host.start();
  auto admin = host.add_account("ada", "admin");
  {
    auto connection = host.context()->pool->acquire();
    connection.execute("ALTER TABLE jobs RENAME TO jobs_gone");
  }
  auto reply = host.get("/metrics", {{"authorization", "Bearer " + admin.token}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find("kd_jobs"), std::string::npos);
  EXPECT_NE(reply.body.find("\nkd_sessions_rows 1\n"), std::string::npos)
      << "the session count stands on its own";
  EXPECT_TRUE(promtool_accepts(reply.body));
}

TEST(StatusRoutes, WrongMetricsTokensAreRefusedThenThrottled) {
  RouteHost host;
  register_core_routes(host.table());
  host.context()->metrics_token = "scrape-token-1";
  host.start();
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < kDefaultLoginBudget + 1; ++i) {
    auto reply = host.get("/metrics", {{"x-kd-metrics-token", "wrong"}});
    EXPECT_EQ(reply.status, 401);
    messages.push_back(nlohmann::json::parse(reply.body)["message"]);
  }
  EXPECT_EQ(messages.front(), "invalid metrics token");
  EXPECT_EQ(messages.back(),
            "too many login attempts from this address; please wait a moment and try again");
}

}  // namespace
}  // namespace keldrin::server
