// The host server end to end: a real server over TLS on loopback, a real vault behind the
// authentication layer, and a Beast client.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_test_support.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "keldrin/server/route_table.hpp"
#include "log_capture.hpp"
#include "service_vault.hpp"
#include "temp_dir.hpp"
#include "tls_client.hpp"
#include "wait.hpp"

namespace keldrin::server {
namespace {

using namespace std::chrono_literals;
using testclient::Client;

class HostServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
    context_ = testhost::vault_context(vault_);
    auto table = make_route_table(context_, kDefaultLoginBudget, kDefaultUpdateBudget);
    register_core_routes(table);
    router_ = std::move(table.router);
    const std::vector<std::string> admin = {"manage_settings", "view_all_patients"};
    const std::vector<std::string> clerk = {"manage_settings", "view_patient_list"};
    const std::vector<std::string> viewer = {"view_all_patients"};
    context_->role_policy->set_role_permissions("admin", admin);
    context_->role_policy->set_role_permissions("front_office", clerk);
    context_->role_policy->set_role_permissions("dental_assistant", viewer);
  }

  void start(ServerOptions options = {}) {
    server_ = HostServer::serve_host(tls_, "127.0.0.1", port_, router_, context_, options);
    port_ = server_->port();
  }

  // A signed-in session of a new account with `role`; answers the bearer token.
  std::string sign_in(const std::string& username, const std::string& role) {
    return testhost::sign_in(*context_->pool, username, role).token;
  }

  std::shared_ptr<const RouteGroup> group(RouteGroup g) {
    return std::make_shared<const RouteGroup>(std::move(g));
  }

  testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  Router router_;
  std::unique_ptr<HostServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HostServerTest, PublicRoutesAnswerWithoutTokenAndUnknownPathsFollowHttp) {
  start();
  Client client(port_);
  auto version = client.request("GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(nlohmann::json::parse(version.body)["contractVersion"], 24);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
  EXPECT_EQ(client.request("GET", "/nowhere").status, 404);
  EXPECT_EQ(client.request("POST", "/health").status, 405);
}

TEST_F(HostServerTest, AppErrorsMapToStatusAndInternalDetailIsRedacted) {
  struct Case {
    AppError error;
    int status;
    std::string type;
    std::string message;
  };
  const std::string restore_text =
      "The clinic restore completed, but restore replay remains armed, so Keldrin refuses to open "
      "the clinic. Do not use or modify the clinic, and do not restart Keldrin. Preserve the "
      "Keldrin data folder and the original backup, then contact support.";
  const std::vector<Case> cases = {
      {AppError::not_found("Patient not found: p1"), 404, "NotFound", "Patient not found: p1"},
      {AppError::validation("bad date"), 400, "ValidationError", "bad date"},
      {AppError::conflict("changed"), 409, "Conflict", "changed"},
      {AppError::authentication("nope"), 401, "AuthenticationError", "nope"},
      {AppError::authorization("no"), 403, "AuthorizationError", "no"},
      {AppError::database("SELECT secret FROM t failed"), 500, "DatabaseError",
       "internal server error"},
      {AppError::io("/home/x/patients/Ada.pdf: EIO"), 500, "IoError", "internal server error"},
      {AppError::crypto("key k=abc"), 500, "CryptoError", "internal server error"},
      {AppError::outcome_unknown("commit lost"), 500, "IoError", "internal server error"},
      {AppError::io(restore_text), 500, "IoError", restore_text},
      {AppError::execution_blocked(), 403, "ExecutionBlocked", ""},
  };
  auto public_group = group({});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AppError error = cases[i].error;
    router_.add("GET", "/fail/" + std::to_string(i), public_group,
                [error](Request&) -> Response { throw error; });
  }
  start();
  Client client(port_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type + " " + std::to_string(i));
    auto reply = client.request("GET", "/fail/" + std::to_string(i));
    EXPECT_EQ(reply.status, cases[i].status);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["type"], cases[i].type);
    if (cases[i].message.empty()) {
      EXPECT_FALSE(body.contains("message"));
    } else {
      EXPECT_EQ(body["message"], cases[i].message);
    }
  }
}

TEST_F(HostServerTest, EveryRequestIsTracedAndServerErrorsAtErrorLevelWithoutThePath) {
  testing::LogCapture logs({"keldrin_server::http"});
  router_.add("GET", "/files/:patient/originals/:name", group({}), [](Request& r) -> Response {
    if (r.param("name") == "fails.pdf") throw AppError::database("disk I/O error");
    return Response::json(200, "{}");
  });
  start();
  Client client(port_);
  EXPECT_EQ(client.request("GET", "/files/p-secret/originals/fine.pdf").status, 200);
  EXPECT_EQ(client.request("GET", "/files/p-secret/originals/fails.pdf").status, 500);
  server_->serve_until_shutdown();
  const auto served = logs.matching("request served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].level, "debug");
  EXPECT_NE(served[0].message.find("class=files_original status=200"), std::string::npos)
      << served[0].message;
  const auto failed = logs.matching("request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_NE(failed[0].message.find("method=GET class=files_original status=500"), std::string::npos)
      << failed[0].message;
  EXPECT_EQ(logs.all_text().find("p-secret"), std::string::npos) << "no path in the log";
}

TEST_F(HostServerTest, HeadAnswersCarryTheLengthButNoBodyAndKeepTheConnectionInStep) {
  router_.add("HEAD", "/upload-session/:id", group({}),
              [](Request&) { return Response::json(200, R"({"offset":1234})"); });
  router_.add("HEAD", "/streamed", group({}), [](Request&) {
    Response response;
    response.content_length = 1u << 20;
    response.stream = [] { return std::string(1u << 20, 'x'); };
    return response;
  });
  start();
  Client client(port_);
  for (const char* path : {"/upload-session/s1", "/streamed"}) {
    SCOPED_TRACE(path);
    auto head = client.request("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("content-length"), std::string(path) == "/streamed" ? "1048576" : "15");
    // Had a body followed, this answer would be read out of it.
    auto next = client.request("GET", "/health");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(nlohmann::json::parse(next.body)["status"], "ok");
  }
}

TEST_F(HostServerTest, PeerReachingAnIpv6ListenerOverIpv4IsKnownByItsIpv4Address) {
  router_.add("GET", "/peer", group({}), [](Request& r) { return Response::json(200, r.peer); });
  try {
    server_ = HostServer::serve_host(tls_, "::", 0, router_, context_);
  } catch (const AppError&) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  port_ = server_->port();
  std::optional<Client> client;
  try {
    client.emplace(port_);  // from 127.0.0.1: arrives as ::ffff:127.0.0.1
  } catch (const std::exception&) {
    GTEST_SKIP() << "the IPv6 listener takes no IPv4 peers here";
  }
  auto reply = client->request("GET", "/peer");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "127.0.0.1");
  EXPECT_EQ(server_->workstation_connections(), 0u) << "still the host itself";
}

TEST_F(HostServerTest, BodyLimitTimeoutAndBudgetAnswerWithEmptyBodies) {
  auto limited = group({.body_limit = 1000});
  router_.add("POST", "/echo", limited,
              [](Request& r) { return Response::json(200, std::to_string(r.body.size())); });
  router_.add(
      "POST", "/echo-big", limited,
      [](Request& r) { return Response::json(200, std::to_string(r.body.size())); }, 5000);
  auto slow = group({.outer_timeout = 200ms});
  router_.add("GET", "/slow", slow, [](Request&) {
    std::this_thread::sleep_for(600ms);
    return Response::json(200, "{}");
  });
  auto budget = std::make_shared<AddressBudget>(3);
  router_.add("GET", "/update/manifest", group({.budget = budget}),
              [](Request&) { return Response::json(200, "{}"); });
  start();

  {
    Client client(port_);
    EXPECT_EQ(client.request("POST", "/echo", std::string(1000, 'a')).body, "1000");
    auto over = client.request("POST", "/echo", std::string(1001, 'a'));
    EXPECT_EQ(over.status, 413);
    EXPECT_TRUE(over.body.empty());
  }
  {
    Client client(port_);
    EXPECT_EQ(client.request("POST", "/echo-big", std::string(4000, 'a')).body, "4000")
        << "a route's own limit replaces its group's";
  }
  {
    Client client(port_);
    auto late = client.request("GET", "/slow");
    EXPECT_EQ(late.status, 408);
    EXPECT_TRUE(late.body.empty());
  }
  Client here(port_);
  Client other(port_, "127.0.0.2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(here.request("GET", "/update/manifest").status, 200);
  EXPECT_EQ(here.request("GET", "/update/manifest").status, 429);
  EXPECT_EQ(other.request("GET", "/update/manifest").status, 200) << "another address";
  EXPECT_EQ(here.request("GET", "/version").status, 200) << "/version is not budgeted";
}

TEST_F(HostServerTest, FullGateMakesRequestsWaitInOrderInsteadOfRefusing) {
  auto gate = std::make_shared<Gate>(1);
  context_->metrics->register_gate(0, gate);
  std::atomic<int> running{0}, most{0};
  std::mutex order_mutex;
  std::vector<std::string> order;
  router_.add("GET", "/gated/:n", group({.gate = gate, .gate_slot = 0}), [&](Request& r) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(order_mutex);
      order.emplace_back(r.param("n"));
    }
    std::this_thread::sleep_for(400ms);
    --running;
    return Response::json(200, "{}");
  });
  start();
  std::vector<std::future<int>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      Client client(port_);
      return client.request("GET", "/gated/" + std::to_string(i)).status;
    }));
    std::this_thread::sleep_for(60ms);
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_GE(context_->metrics->gates[0].waits_over_1s.load(), 1u)
      << "the last waited over a second";
  EXPECT_EQ(gate->available(), 1u);
}

TEST_F(HostServerTest, StreamedBodyHoldsItsPermitUntilTheClientGoesAway) {
  auto gate = std::make_shared<Gate>(1);
  router_.add("GET", "/files/:p/originals/:n", group({.gate = gate}), [](Request&) {
    Response response;
    response.headers.emplace_back("content-type", "application/pdf");
    response.headers.emplace_back("cache-control", "no-store, no-cache, must-revalidate");
    auto sent = std::make_shared<int>(0);
    response.content_length = 64ull * 1024 * 1024;
    response.stream = [sent]() -> std::string {
      if (*sent == 256) return {};
      ++*sent;
      return std::string(256 * 1024, 'x');
    };
    return response;
  });
  start();
  {
    Client client(port_);
    EXPECT_EQ(client.request_head_then_drop("GET", "/files/p1/originals/a.pdf"), 200);
  }
  // The dropped download gives its permit back, so the next one is served whole.
  Client client(port_);
  auto whole = client.request("GET", "/files/p1/originals/a.pdf");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 64u * 1024 * 1024);
  EXPECT_EQ(whole.header("content-type"), "application/pdf");
  EXPECT_EQ(whole.header("content-length"), std::to_string(64 * 1024 * 1024));
  EXPECT_EQ(whole.header("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(context_->metrics->classes[static_cast<std::size_t>(RouteClass::files_stream)]
                .requests.load(),
            2u);
}

TEST_F(HostServerTest, BearerAuthenticationPermissionAndScope) {
  const auto admin = sign_in("ada", "admin");
  router_.add("POST", "/api/whoami", group({.authenticate = true}), [](Request& r) {
    return Response::json(200, nlohmann::json{{"user", r.session->username},
                                              {"unrestricted", !r.scope->access_groups},
                                              {"service", r.scope->service != nullptr}}
                                   .dump());
  });
  start();
  Client client(port_);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> refused = {
      {{}, 401},
      {{{"Authorization", "bearer " + admin}}, 401},
      {{{"Authorization", "Bearer"}}, 401},
      {{{"Authorization", "Bearer "}}, 401},
      {{{"Authorization", "Bearer nottherighttoken"}}, 401},
  };
  for (const auto& c : refused) {
    // A refusal before the body was read closes the connection.
    Client once(port_);
    auto reply = once.request("POST", "/api/whoami", "{}", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["message"], "missing or invalid session token");
  }
  auto ok = client.request("POST", "/api/whoami", "{}", {{"Authorization", "Bearer " + admin}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = nlohmann::json::parse(ok.body);
  EXPECT_EQ(body["user"], "ada");
  EXPECT_TRUE(body["unrestricted"]);
  EXPECT_TRUE(body["service"]);

  // /metrics needs read_metrics; a metrics token is refused when none is configured.
  auto metrics = client.request("GET", "/metrics", {}, {{"Authorization", "Bearer " + admin}});
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("kd_http_requests_total{class=\"api_read\"} "), std::string::npos);
  EXPECT_NE(metrics.body.find("kd_sessions_validated_total "), std::string::npos);
  EXPECT_NE(metrics.body.find("kd_sessions_rows 1\n"), std::string::npos);
  auto token = client.request("GET", "/metrics", {},
                              {{"Authorization", "Bearer " + admin}, {"x-kd-metrics-token", "x"}});
  EXPECT_EQ(token.status, 401);
  EXPECT_EQ(nlohmann::json::parse(token.body)["message"], "invalid metrics token");

  // A role without the operation's permission is refused and the refusal is audited.
  const auto viewer = sign_in("vic", "dental_assistant");
  Client viewer_client(port_);
  auto denied =
      viewer_client.request("GET", "/metrics", {}, {{"Authorization", "Bearer " + viewer}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(nlohmann::json::parse(denied.body)["message"],
            "role 'dental_assistant' is not permitted to perform 'read_metrics'");
  auto connection = context_->pool->acquire();
  EXPECT_EQ(
      connection.query_one<std::int64_t>(
          "SELECT COUNT(*) FROM audit_log WHERE action = 'access_denied' AND username = 'vic'"),
      1);
}

TEST_F(HostServerTest, MetricsCountConnectionsThePoolAndJobStates) {
  const auto admin = sign_in("ada", "admin");
  start(ServerOptions{.max_connections = 1, .same_host_reserve = 0});
  Client client(port_);
  EXPECT_THROW(Client refused(port_), std::exception) << "the only connection is taken";
  auto metrics = client.request("GET", "/metrics", {}, {{"Authorization", "Bearer " + admin}});
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  const auto value_of = [&](const std::string& series) -> std::optional<std::string> {
    const auto at = metrics.body.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + series.size() + 2;
    return metrics.body.substr(start, metrics.body.find('\n', start) - start);
  };
  EXPECT_EQ(value_of("kd_connections_open"), "1");
  EXPECT_EQ(value_of("kd_connections_rejected_total"), "1");
  EXPECT_EQ(value_of("kd_db_pool_size"), std::to_string(context_->pool->size()));
  ASSERT_TRUE(value_of("kd_db_pool_idle"));
  EXPECT_LE(std::stoul(*value_of("kd_db_pool_idle")), context_->pool->size());
  for (const char* counter :
       {"kd_db_pool_timeouts_total", "kd_db_sqlite_busy_total", "kd_db_orphaned_transactions_total",
        "kd_db_pool_probe_timeouts_total", "kd_db_pool_acquire_probe_ms_count"}) {
    EXPECT_TRUE(value_of(counter)) << counter;
  }
  for (const char* state : {"queued", "running", "done", "failed", "cancelled"}) {
    EXPECT_EQ(value_of(std::string("kd_jobs{state=\"") + state + "\"}"), "0") << state;
  }
  EXPECT_EQ(metrics.body.find("kd_connections_workstations"), std::string::npos)
      << "no one counts remote workstations";
}

TEST_F(HostServerTest, CallerRestrictedToGroupsGetsTheScopedServiceOrNothing) {
  const auto clerk = sign_in("cleo", "front_office");
  router_.add("POST", "/api/list_patients", group({.authenticate = true}), [](Request& r) {
    return Response::json(200, nlohmann::json(*r.scope->access_groups).dump());
  });
  start();
  {
    Client client(port_);
    auto refused =
        client.request("POST", "/api/list_patients", "{}", {{"Authorization", "Bearer " + clerk}});
    EXPECT_EQ(refused.status, 403) << "never the unrestricted service";
    EXPECT_EQ(nlohmann::json::parse(refused.body)["message"],
              "This action is not available to an account restricted to access groups.");
  }
  std::atomic<int> scoped{0};
  context_->scoped_service = [&](const auth::CallerScope& scope) {
    EXPECT_TRUE(scope.reaches_no_patient());
    ++scoped;
    return context_->service;
  };
  Client client(port_);
  auto reply =
      client.request("POST", "/api/list_patients", "{}", {{"Authorization", "Bearer " + clerk}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "[]") << "no group: an empty set, not an absent one";
  EXPECT_EQ(scoped.load(), 1);
}

TEST_F(HostServerTest, ConfinedCallerSeesOnlyItsGroupsPatientsThroughTheScopedService) {
  const records::Patient mine = testing::make_patient(vault_.service(), "Lind", "Ada");
  const records::Patient other = testing::make_patient(vault_.service(), "Berg", "Bo");
  const std::string clerk = sign_in("cleo", "front_office");
  const std::string clerk_id = context_->pool->acquire().query_one<std::string>(
      "SELECT id FROM users WHERE username = ?", std::string("cleo"));
  const records::AccessGroup ortho = vault_.service().create_access_group("Ortho", std::nullopt);
  vault_.service().set_group_users(ortho.id, {clerk_id});
  vault_.service().set_patient_groups(mine.id, {ortho.id});
  context_->scoped_service = scoped_service_over(context_->service, context_->pool);
  router_.add("POST", "/api/list_patients", group({.authenticate = true}), [](Request& r) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& patient : r.scope->service->list_patients()) ids.push_back(patient.id);
    return Response::json(200, ids.dump());
  });
  router_.add("POST", "/api/get_patient", group({.authenticate = true}), [&](Request& r) {
    return Response::json(200, nlohmann::json(r.scope->service->get_patient(other.id).id).dump());
  });
  start();
  Client client(port_);
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + clerk}};
  auto listed = client.request("POST", "/api/list_patients", "{}", auth);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body), nlohmann::json::array({mine.id}));
  auto hidden = client.request("POST", "/api/get_patient", "{}", auth);
  EXPECT_EQ(hidden.status, 404) << hidden.body;
}

TEST_F(HostServerTest, PasswordRoutesAreThrottledPerAddressAndPerAccount) {
  const auto admin = sign_in("ada", "admin");
  router_.add("POST", "/api/verify_password_for", group({.authenticate = true}),
              [](Request&) { return Response::json(200, "{}"); });
  start();
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + admin}};
  // 20 attempts from twenty addresses are each the first of their address, yet the account's
  // own budget ends there.
  for (int i = 0; i < 20; ++i) {
    Client client(port_, "127.0.1." + std::to_string(i + 1));
    EXPECT_EQ(client.request("POST", "/api/verify_password_for", "{}", auth).status, 200) << i;
  }
  Client fresh(port_, "127.0.2.1");
  auto refused = fresh.request("POST", "/api/verify_password_for", "{}", auth);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["message"],
            "too many login attempts from this address; please wait a moment and try again");
  EXPECT_EQ(context_->metrics->logins_throttled.load(), 1u);
}

TEST_F(HostServerTest, ConnectionCapKeepsAReserveForTheHostItself) {
  start({.max_connections = 2, .same_host_reserve = 1, .idle_timeout = 60s});
  std::vector<Client> held;
  held.emplace_back(port_, "127.0.0.2");
  held.emplace_back(port_, "127.0.0.3");
  EXPECT_EQ(held[0].request("GET", "/health").status, 200);
  EXPECT_TRUE(testclient::raw_connection_closed_within(port_, 2s, "127.0.0.9"))
      << "another machine is refused at once";
  held.emplace_back(port_, "127.0.0.1");  // same host: the reserve
  EXPECT_EQ(held[2].request("GET", "/health").status, 200);
  EXPECT_THROW(Client(port_, "127.0.0.1"), std::exception) << "the reserve is full too";
  EXPECT_EQ(server_->workstation_connections(), 0u) << "loopback peers are not workstations";
  held.erase(held.begin());
  // The freed permit admits a new peer.
  for (int i = 0; i < 50 && server_->open_connections() > 2; ++i) std::this_thread::sleep_for(20ms);
  Client again(port_, "127.0.0.4");
  EXPECT_EQ(again.request("GET", "/health").status, 200);
}

TEST_F(HostServerTest, SilentAndIdlePeersAreClosedAtTheirDeadlines) {
  start({.handshake_timeout = 300ms, .request_head_timeout = 300ms, .idle_timeout = 300ms});
  EXPECT_TRUE(testclient::raw_connection_closed_within(port_, 3s)) << "no handshake";
  Client client(port_);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
  EXPECT_TRUE(client.closed_by_server_within(3s)) << "idle keep-alive peer";
}

TEST_F(HostServerTest, StopFinishesTheRunningRequestAndThePortIsFreeAtOnce) {
  std::atomic<bool> entered{false};
  router_.add("GET", "/work", group({}), [&](Request&) {
    entered = true;
    std::this_thread::sleep_for(500ms);
    return Response::json(200, R"({"done":true})");
  });
  start();
  Client idle(port_);
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  auto running = std::async(std::launch::async, [this] {
    Client client(port_);
    return client.request("GET", "/work").status;
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  const auto started = std::chrono::steady_clock::now();
  server_->serve_until_shutdown(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(running.get(), 200);
  EXPECT_TRUE(idle.closed_by_server_within(1s));
  server_.reset();
  start();  // same port
  Client client(port_);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(HostServerTest, StopAbandonsHandlersStillRunningAtTheGraceAndReturnsWithinIt) {
  // Shared with the handler, which outlives the server it was abandoned by.
  struct Hold {
    std::atomic<bool> entered{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> finished{false};
  };
  auto hold = std::make_shared<Hold>();
  router_.add("GET", "/stuck", group({}), [hold](Request&) {
    hold->entered = true;
    while (!hold->let_go) std::this_thread::sleep_for(5ms);
    hold->finished = true;
    return Response::json(200, "{}");
  });
  start();
  auto running = std::async(std::launch::async, [this] {
    try {
      Client client(port_);
      return client.request("GET", "/stuck").status;
    } catch (const std::exception&) {
      return 0;  // the connection was cut
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return hold->entered.load(); }));
  const auto started = std::chrono::steady_clock::now();
  server_->serve_until_shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4500ms) << "the request had its grace";
  EXPECT_LT(took, 6s) << "the stop does not wait for the handler";
  EXPECT_EQ(running.get(), 0) << "its connection ended without an answer";
  EXPECT_FALSE(hold->finished);
  server_.reset();
  // The handler finishes after its server is gone; its answer is dropped.
  hold->let_go = true;
  ASSERT_TRUE(testing::eventually([&] { return hold->finished.load(); }));
  start();
  Client client(port_);
  EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(HostServerTest, RequestWaitingAtAGateWhenTheServerStopsLeavesTheQueue) {
  auto gate = std::make_shared<Gate>(1);
  router_.add("GET", "/gated", group({.gate = gate}),
              [](Request&) { return Response::json(200, "{}"); });
  start();
  ASSERT_TRUE(gate->try_acquire());
  auto waiting = std::async(std::launch::async, [this] {
    try {
      Client client(port_);
      return client.request("GET", "/gated").status;
    } catch (const std::exception&) {
      return 0;
    }
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  server_->serve_until_shutdown(200ms);
  EXPECT_EQ(waiting.get(), 0);
  server_.reset();
  // The dropped request is no longer queued: the permit returns to the gate, not to it.
  gate->release();
  EXPECT_EQ(gate->available(), 1u);
  EXPECT_TRUE(gate->try_acquire());
}

TEST_F(HostServerTest, AcceptLoopFaultClosesTheListenerAndIsLoggedOnceAtTheStop) {
  testing::LogCapture logs({"keldrin_server::host"});
  const std::string line = "a background task of the served router ended with a panic";
  start();
  {
    Client client(port_);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
  }
  server_->serve_until_shutdown();
  EXPECT_TRUE(logs.matching(line).empty()) << "a normal stop";
  server_.reset();

  ServerOptions faulty;
  faulty.accepted = [] { throw std::runtime_error("fault inside the accept loop"); };
  start(faulty);
  EXPECT_THROW(Client refused(port_), std::exception);
  ASSERT_TRUE(testing::eventually([&] {
    try {
      Client again(port_);
      return false;
    } catch (const std::exception&) {
      return true;  // refused: nothing listens any more
    }
  }));
  EXPECT_TRUE(logs.matching(line).empty()) << "logged at the stop, not before";
  server_->serve_until_shutdown();
  const auto lines = logs.matching(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
}

}  // namespace
}  // namespace keldrin::server
