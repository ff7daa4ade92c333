// The host's route table: every group carries its layers (authentication, body limit,
// time-outs, gate, budget), checked with small handlers registered into the real groups and
// served over real TLS on loopback by a real vault's authentication.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_test_support.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/permission.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/server/route_table.hpp"
#include "service_vault.hpp"
#include "tls_client.hpp"
#include "wait.hpp"

namespace keldrin::server {
namespace {

using namespace std::chrono_literals;
using testclient::Client;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr RouteTimeouts kShortTimeouts{.outer = 2000ms, .inner = 500ms};
constexpr std::size_t kUpdateBudget = 2;

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
    context_ = testhost::vault_context(vault_);
    const std::vector<std::string> every(auth::kPermissionKeys.begin(),
                                         auth::kPermissionKeys.end());
    context_->role_policy->set_role_permissions("admin", every);
    token_ = sign_in("ada", "admin");
  }

  // A signed-in session of a new account with `role`; answers the bearer token.
  std::string sign_in(const std::string& username, const std::string& role) {
    return testhost::sign_in(*context_->pool, username, role).token;
  }

  void start(Router router) {
    // Enough workers that handlers sleeping in parallel never queue for one.
    server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, std::move(router), context_,
                                     ServerOptions{.worker_threads = 48});
    port_ = server_->port();
  }

  Headers bearer(Headers more = {}) const {
    more.emplace_back("Authorization", "Bearer " + token_);
    return more;
  }

  testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  std::string token_;
  std::unique_ptr<HostServer> server_;
  std::uint16_t port_ = 0;
};

std::string bytes_answer(std::uint64_t bytes) { return nlohmann::json{{"bytes", bytes}}.dump(); }

// Answers the size of the body it read, after sleeping as long as "x-sleep-ms" asks.
Response sleepy_echo(Request& request) {
  if (auto sleep = request.header("x-sleep-ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(*sleep))));
  }
  if (request.read_body_piece) {
    std::uint64_t bytes = 0;
    while (true) {
      const std::string piece = request.read_body_piece();
      if (piece.empty()) break;
      bytes += piece.size();
    }
    return Response::json(200, bytes_answer(bytes));
  }
  return Response::json(200, bytes_answer(request.body.size()));
}

struct GroupCase {
  const char* name;
  std::shared_ptr<const RouteGroup> RouteGroups::*group;
  std::string method;
  std::string pattern;  // a real route of the group: the permission check reads the path
  std::string path;
  bool authenticated;
  std::optional<std::uint64_t> body_limit;
  int status_after_1s;  // 408 only under the inner (30 s) time-out
  int status_after_3s;  // 408 under any time-out
  std::shared_ptr<Gate> HostGates::*gate;
  bool budgeted;
};

const std::vector<GroupCase>& group_cases() {
  static const std::vector<GroupCase> cases = {
      {"main", &RouteGroups::main, "POST", "/api/list_patients", "/api/list_patients", true,
       8'388'608, 408, 408, nullptr, false},
      {"upload", &RouteGroups::upload, "POST", "/api/upload", "/api/upload", true, 268'435'456, 200,
       408, &HostGates::uploads, false},
      {"export", &RouteGroups::export_, "POST", "/export/:patient_id", "/export/p1", true, 484'096,
       200, 408, &HostGates::exports, false},
      {"library file", &RouteGroups::library_file, "GET", "/library-files/:kind/:name",
       "/library-files/originals/a.pdf", true, 2'097'152, 200, 408, nullptr, false},
      {"file", &RouteGroups::file, "GET", "/files/:patient_id/:kind/:name",
       "/files/p1/originals/a.pdf", true, 2'097'152, 200, 408, nullptr, false},
      {"template file", &RouteGroups::template_file, "GET", "/template-files/:id",
       "/template-files/t1", true, 2'097'152, 200, 408, nullptr, false},
      {"stream upload", &RouteGroups::stream_upload, "POST", "/upload-stream/:patient_id",
       "/upload-stream/p1", true, std::nullopt, 200, 200, &HostGates::stream_lanes, false},
      {"upload session", &RouteGroups::upload_session, "PUT", "/upload-session/:id",
       "/upload-session/s1", true, std::nullopt, 200, 200, &HostGates::stream_lanes, false},
      {"public", &RouteGroups::public_, "GET", "/health-probe", "/health-probe", false, 2'097'152,
       200, 408, nullptr, false},
      {"update", &RouteGroups::update, "GET", "/update/manifest", "/update/manifest", false,
       2'097'152, 200, 408, nullptr, true},
  };
  return cases;
}

TEST_F(RouteTableTest, EveryGroupCarriesItsAuthenticationBodyLimitAndTimeouts) {
  auto table = make_route_table(context_, kDefaultLoginBudget, 1000, kShortTimeouts);
  for (const auto& c : group_cases())
    table.add(table.groups.*c.group, c.method, c.pattern, sleepy_echo);
  start(std::move(table.router));

  std::vector<std::future<void>> runs;
  int address = 0;
  for (const auto& c : group_cases()) {
    const std::string from = "127.0.3." + std::to_string(++address);
    runs.push_back(std::async(std::launch::async, [&, c, from] {
      SCOPED_TRACE(c.name);
      {
        Client client(port_, from);
        auto anonymous = client.request(c.method, c.path);
        EXPECT_EQ(anonymous.status, c.authenticated ? 401 : 200) << anonymous.body;
      }
      {
        Client client(port_, from);
        EXPECT_EQ(client.request(c.method, c.path, {}, bearer({{"x-sleep-ms", "1000"}})).status,
                  c.status_after_1s);
      }
      {
        Client client(port_, from);
        EXPECT_EQ(client.request(c.method, c.path, {}, bearer({{"x-sleep-ms", "3000"}})).status,
                  c.status_after_3s);
      }
      if (c.body_limit) {
        Client over(port_, from);
        EXPECT_EQ(over.request_declaring_length(c.method, c.path, *c.body_limit + 1, bearer()),
                  413);
        if (*c.body_limit <= 8'388'608) {
          Client exact(port_, from);
          auto reply = exact.request(c.method, c.path, std::string(*c.body_limit, 'k'), bearer());
          EXPECT_EQ(reply.status, 200);
          EXPECT_EQ(reply.body, bytes_answer(*c.body_limit));
        }
      }
      if (!c.body_limit || *c.body_limit > 8'388'608) {
        // Larger than the main group allows: these groups take it.
        Client big(port_, from);
        auto reply = big.request(c.method, c.path, std::string(9u << 20, 'k'), bearer());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, bytes_answer(9u << 20));
      }
    }));
  }
  for (auto& run : runs) run.get();
}

TEST_F(RouteTableTest, GatedGroupsAuthenticateFirstThenWaitForAPermitWithinTheirTimeout) {
  auto table =
      make_route_table(context_, kDefaultLoginBudget, kDefaultUpdateBudget, kShortTimeouts);
  for (const auto& c : group_cases())
    table.add(table.groups.*c.group, c.method, c.pattern, sleepy_echo);
  for (const char* method : {"HEAD", "DELETE"}) {
    table.add(table.groups.upload_session, method, "/upload-session/:id",
              [](Request&) { return Response::status_only(200); });
  }
  auto gates = table.gates;
  start(std::move(table.router));

  for (const auto& c : group_cases()) {
    if (!c.gate) continue;
    SCOPED_TRACE(c.name);
    Gate& gate = *(gates.*c.gate);
    std::size_t held = 0;
    while (gate.try_acquire()) ++held;
    ASSERT_EQ(held, gate.capacity());

    {
      Client anonymous(port_);
      EXPECT_EQ(anonymous.request(c.method, c.path).status, 401)
          << "refused by authentication, not queued at the full gate";
    }
    if (c.pattern == "/upload-session/:id") {
      for (const char* method : {"HEAD", "DELETE"}) {
        Client client(port_);
        EXPECT_EQ(client.request(method, c.path, {}, bearer()).status, 200)
            << method << " takes no lane";
      }
    }
    auto waiting = std::async(std::launch::async, [&] {
      Client client(port_);
      return client.request(c.method, c.path, {}, bearer()).status;
    });
    EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout) << "waits, never refused";
    gate.release();
    --held;
    EXPECT_EQ(waiting.get(), 200);

    if (c.status_after_3s == 408) {
      // The wait at the gate counts against the group's time-out.
      while (gate.try_acquire()) ++held;
      ASSERT_EQ(held, gate.capacity());
      Client client(port_);
      EXPECT_EQ(client.request(c.method, c.path, {}, bearer()).status, 408);
    }
    while (held > 0) {
      gate.release();
      --held;
    }
    EXPECT_TRUE(testing::eventually([&] { return gate.available() == gate.capacity(); }))
        << "every permit came back";
  }
}

TEST_F(RouteTableTest, StreamingGroupsHandTheBodyToTheHandlerPieceByPiece) {
  auto table = make_route_table(context_, kDefaultLoginBudget, kDefaultUpdateBudget);
  // What each handler saw of its body, kept past the request for the dropped upload.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> outcomes;
  };
  auto seen = std::make_shared<Seen>();
  const auto streaming = [seen](Request& request) -> Response {
    if (!request.read_body_piece || !request.body.empty()) {
      return Response::json(500, R"({"error":"the server read the body itself"})");
    }
    if (request.header("x-read") == std::optional<std::string_view>("none")) {
      return Response::json(200, R"({"read":"nothing"})");
    }
    std::string received;
    std::uint64_t bytes = 0;
    std::size_t largest = 0;
    try {
      while (true) {
        const std::string piece = request.read_body_piece();
        if (piece.empty()) break;
        received += piece;
        bytes += piece.size();
        largest = std::max(largest, piece.size());
      }
    } catch (const AppError& error) {
      std::lock_guard lock(seen->mutex);
      seen->outcomes.push_back("failed after " + std::to_string(bytes) + ": " +
                               error_kind_name(error.kind()));
      throw;
    }
    {
      std::lock_guard lock(seen->mutex);
      seen->outcomes.push_back("whole " + std::to_string(bytes));
    }
    return Response::json(200, nlohmann::json{{"bytes", bytes},
                                              {"sha256", util::sha256_hex(received)},
                                              {"largest", largest}}
                                   .dump());
  };
  table.add(table.groups.stream_upload, "POST", "/upload-stream/:patient_id", streaming);
  table.add(table.groups.upload_session, "PUT", "/upload-session/:id", streaming);
  table.add(table.groups.upload_session, "POST", "/upload-session", sleepy_echo,
            kUploadSessionCreateLimit);
  start(std::move(table.router));

  std::string upload(20u << 20, '\0');
  util::fill_random(std::span(reinterpret_cast<std::uint8_t*>(upload.data()), upload.size()));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/upload-stream/p1"}, {"PUT", "/upload-session/s1"}}) {
    SCOPED_TRACE(path);
    {
      Client client(port_);
      auto reply = client.request(method, path, upload, bearer());
      ASSERT_EQ(reply.status, 200) << reply.body;
      const auto answer = nlohmann::json::parse(reply.body);
      EXPECT_EQ(answer["bytes"], upload.size());
      EXPECT_EQ(answer["sha256"], util::sha256_hex(upload));
      EXPECT_LE(answer["largest"].get<std::size_t>(), 1u << 20) << "handed over in pieces";
      // A body read to its end leaves the connection usable.
      auto again = client.request(method, path, "tail", bearer());
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(nlohmann::json::parse(again.body)["bytes"], 4);
    }
    {
      // The handler answers before one byte of a 1 GiB body arrived: nothing was buffered.
      Client client(port_);
      EXPECT_EQ(
          client.request_declaring_length(method, path, 1ull << 30, bearer({{"x-read", "none"}})),
          200);
      EXPECT_TRUE(client.closed_by_server_within(5s)) << "the unread body ends the connection";
    }
    {
      // A client gone in the middle: the handler's read fails, never a short body as whole.
      seen->outcomes.clear();
      Client client(port_);
      client.send_partial_body_then_drop(method, path, 10u << 20, upload.substr(0, 3u << 20),
                                         bearer());
      ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(seen->mutex);
        return !seen->outcomes.empty();
      }));
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->outcomes.front().rfind("failed after ", 0), 0u) << seen->outcomes.front();
      EXPECT_NE(seen->outcomes.front().find(error_kind_name(ErrorKind::IoError)), std::string::npos)
          << seen->outcomes.front();
    }
  }

  // The create request of an upload session is read whole within its own limit.
  Client client(port_);
  auto create = client.request("POST", "/upload-session", std::string(1000, 'x'), bearer());
  EXPECT_EQ(create.body, bytes_answer(1000));
  Client over(port_);
  EXPECT_EQ(over.request_declaring_length("POST", "/upload-session", kUploadSessionCreateLimit + 1,
                                          bearer()),
            413);
}

TEST_F(RouteTableTest, UpdateGroupSpendsItsBudgetPerAddressAndOtherGroupsDoNot) {
  auto table = make_route_table(context_, kDefaultLoginBudget, kUpdateBudget, kShortTimeouts);
  for (const auto& c : group_cases())
    table.add(table.groups.*c.group, c.method, c.pattern, sleepy_echo);
  start(std::move(table.router));

  for (const auto& c : group_cases()) {
    SCOPED_TRACE(c.name);
    Client client(port_, "127.0.4.1");
    for (std::size_t i = 0; i < kUpdateBudget; ++i) {
      EXPECT_EQ(client.request(c.method, c.path, {}, bearer()).status, 200) << i;
    }
    auto over = client.request(c.method, c.path, {}, bearer());
    EXPECT_EQ(over.status, c.budgeted ? 429 : 200);
    if (c.budgeted) {
      EXPECT_TRUE(over.body.empty());
      Client other(port_, "127.0.4.2");
      EXPECT_EQ(other.request(c.method, c.path).status, 200) << "another address";
    }
  }
}

TEST_F(RouteTableTest, NineGatesAreRegisteredInTheirSlotsWithTheirCapacities) {
  auto table = build_router_with_default_budgets(context_);
  struct Slot {
    std::size_t slot;
    std::shared_ptr<Gate> HostGates::*gate;
    std::size_t capacity;
  };
  const std::vector<Slot> slots = {
      {gate_slot::uploads, &HostGates::uploads, 4},
      {gate_slot::stream_lanes, &HostGates::stream_lanes, 3},
      {gate_slot::exports, &HostGates::exports, 2},
      {gate_slot::library_reads, &HostGates::library_reads, 2},
      {gate_slot::document_streams, &HostGates::document_streams, 6},
      {gate_slot::template_reads, &HostGates::template_reads, 4},
      {gate_slot::update_downloads, &HostGates::update_downloads, 2},
      {gate_slot::thumb_serves, &HostGates::thumb_serves, 48},
      {gate_slot::upload_completions, &HostGates::upload_completions, 2},
  };
  for (const auto& s : slots) {
    SCOPED_TRACE(HostMetrics::kGateNames[s.slot]);
    EXPECT_EQ(context_->metrics->gates[s.slot].gate, table.gates.*s.gate);
    EXPECT_EQ((table.gates.*s.gate)->capacity(), s.capacity);
  }
  EXPECT_EQ(context_->metrics->gates[gate_slot::connections].gate, nullptr);
  const auto text = render_metrics(*context_->metrics, std::nullopt);
  EXPECT_NE(text.find("kd_gate_capacity{gate=\"thumb_serves\"} 48\n"), std::string::npos);
  EXPECT_EQ(text.find("kd_gate_capacity{gate=\"connections\"}"), std::string::npos);
  EXPECT_EQ(context_->metrics->attached_pool(), context_->pool);
}

TEST_F(RouteTableTest, BudgetSettingsOutOfRangeAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::size_t login;
    std::size_t update;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {0, 30, "login_budget_per_address must be between 1 and 1000"},
      {1001, 0, "login_budget_per_address must be between 1 and 1000"},
      {1000, 2001, "update_budget_per_address must be between 1 and 2000"},
      {20, 0, "update_budget_per_address must be between 1 and 2000"},
      {1, 1, std::nullopt},
      {1000, 2000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.login) + "/" + std::to_string(c.update));
    auto context = std::make_shared<HostContext>();
    auto before = context->login_budget;
    if (c.message) {
      try {
        build_router(context, c.login, c.update);
        ADD_FAILURE() << "accepted";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
        EXPECT_EQ(error.message(), *c.message);
      }
      EXPECT_EQ(context->login_budget, before) << "nothing replaced";
      EXPECT_EQ(context->metrics->gates[gate_slot::uploads].gate, nullptr) << "no gate made";
    } else {
      auto table = build_router(context, c.login, c.update);
      EXPECT_EQ(context->login_budget->limit(), c.login);
      EXPECT_EQ(table.update_budget->limit(), c.update);
    }
  }
}

TEST_F(RouteTableTest, BuiltRouterServesTheCoreRoutesInTheirGroups) {
  auto table = build_router_with_default_budgets(context_);
  start(std::move(table.router));
  Client client(port_);
  auto version = client.request("GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(nlohmann::json::parse(version.body)["contractVersion"], 24);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
  Client anonymous(port_);
  EXPECT_EQ(anonymous.request("GET", "/metrics").status, 401) << "behind authentication";
  Client admin(port_);
  auto metrics = admin.request("GET", "/metrics", {}, bearer());
  EXPECT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_NE(metrics.body.find("kd_gate_capacity{gate=\"uploads\"} 4\n"), std::string::npos);
}

}  // namespace
}  // namespace keldrin::server
