// The handler frame of the host's `/api/` routes over real TLS on loopback: the order in which
// inputs are taken and their plain-text rejections, the settings gates that fail closed in
// opposite directions, the role cover, the error answers, and the read-only routes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_frame.hpp"
#include "log_capture.hpp"
#include "route_host.hpp"
#include "tls_client.hpp"

namespace keldrin::server {
namespace {

using namespace std::chrono_literals;
using config::AccessControlMode;
using testing::RouteHost;

std::vector<std::string> usernames_of(const std::string& body) {
  std::vector<std::string> names;
  for (const auto& user : nlohmann::json::parse(body)) names.push_back(user["username"]);
  return names;
}

TEST(RouteFrame, ReadOnlyRoutesWithoutArgumentsNeverReadTheBody) {
  RouteHost host;
  register_read_only_routes(host.table());
  host.start();
  auto admin = host.add_account("ada", "admin");
  host.add_account("bert", "front_office");
  std::vector<std::string> expected;
  for (const auto& user : host.vault().service().list_users()) expected.push_back(user.username);
  ASSERT_EQ(expected.size(), 2u);

  struct Case {
    std::string body;
    std::optional<std::string> content_type;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"not json at all", "text/plain"},
      {"{\"unclosed\": ", "application/json"},
      {"[1, 2, 3]", "application/json"},
  };
  for (const auto& c : cases) {
    auto reply = host.post(admin.token, "/api/list_users", c.body, c.content_type);
    ASSERT_EQ(reply.status, 200) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(usernames_of(reply.body), expected) << c.body;
  }
  EXPECT_TRUE(host.audit_rows("read").empty()) << "read-only routes record no row";
}

TEST(RouteFrame, BodyRejectionsArePlainTextAndStopBeforeTheHandler) {
  RouteHost host;
  std::atomic<int> calls{0};
  add_api_route(host.router(), host.api_group(), host.context(), "list_patients_page",
                [&calls](const RequestScope&, JsonBody<records::PatientPageRequest>) {
                  ++calls;
                  return JsonNull{};
                });
  add_api_route(
      host.router(), host.api_group(), host.context(), "list_patients",
      [&calls](JsonBody<records::PatientPageRequest>) {
        ++calls;
        return JsonNull{};
      },
      16);
  host.start();
  auto admin = host.add_account("ada", "admin");

  struct Case {
    std::string path;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"/api/list_patients_page", "application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value"},
      {"/api/list_patients_page", "application/json", "{\"limit\": 5,", 400,
       "Failed to parse the request body as JSON: "},
      {"/api/list_patients_page", "application/json", "1", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`"},
      {"/api/list_patients_page", "application/json", "{\"limit\": \"ten\"}", 422,
       "Failed to deserialize the JSON body into the target type: limit: invalid type: string "
       "\"ten\", expected u32 at line 1 column 15"},

      {"/api/list_patients_page", "text/plain", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/list_patients_page", std::nullopt, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/list_patients_page", "application/jsonx", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto reply = host.post(admin.token, c.path, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(reply.body.rfind(c.text_prefix, 0), 0u) << c.body << ": " << reply.body;
  }
  EXPECT_EQ(calls.load(), 0);
  // A declared length over the route's limit is refused by the body-limit layer itself.
  auto over = host.post(admin.token, "/api/list_patients", "{\"limit\": 1000000000}");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(calls.load(), 0);

  // The same route takes a well-formed body in any JSON content type; text after the value
  // is not read.
  for (const std::string type : {"application/json", "application/json; charset=utf-8",
                                 "Application/JSON", "application/problem+json"}) {
    auto reply = host.post(admin.token, "/api/list_patients_page", "{\"limit\": 5} trailing", type);
    EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
    EXPECT_EQ(reply.body, "null");
  }
  EXPECT_EQ(calls.load(), 4);
}

TEST(RouteFrame, ReadOnlyRoutesWithArgumentsReadTheirRecord) {
  RouteHost host;
  register_read_only_routes(host.table());
  host.start();
  auto admin = host.add_account("ada", "admin");
  auto patient = keldrin::testing::make_patient(host.vault().service());
  auto group = host.vault().service().create_access_group("Ortho", std::nullopt);
  host.vault().service().set_patient_groups(patient.id, {group.id});

  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "1", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `patientId`"},
      // Skipped values count their nesting too: a deep one under an unknown key is refused.
      {"application/json", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", 400,
       "Failed to parse the request body as JSON: x: recursion limit exceeded at line 1 column "
       "132"},
      {"text/plain", "{\"patientId\": \"" + patient.id + "\"}", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto reply = host.post(admin.token, "/api/list_patient_groups", c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.body.rfind(c.prefix, 0), 0u) << c.body << ": " << reply.body;
  }
  auto listed =
      host.post(admin.token, "/api/list_patient_groups", "{\"patientId\": \"" + patient.id + "\"}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto groups = nlohmann::json::parse(listed.body);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["id"], group.id);

  auto page = host.post(admin.token, "/api/list_patients_page", R"({"limit": 10})");
  ASSERT_EQ(page.status, 200) << page.body;
  auto first = nlohmann::json::parse(page.body);
  ASSERT_EQ(first["items"].size(), 1u);
  EXPECT_EQ(first["items"][0]["id"], patient.id);
  EXPECT_EQ(first["total"], 1);
  EXPECT_TRUE(first["nextCursor"].is_null());

  auto fields = host.post(admin.token, "/api/get_patient_custom_fields",
                          "{\"patientId\": \"" + patient.id + "\"}");
  ASSERT_EQ(fields.status, 200) << fields.body;
  EXPECT_EQ(fields.body.rfind("{\"items\":[],\"version\":", 0), 0u) << fields.body;

  auto restore = host.post(admin.token, "/api/restore_backup", R"({"backupName": "b1"})");
  EXPECT_EQ(restore.status, 400) << restore.body;
  EXPECT_EQ(nlohmann::json::parse(restore.body)["message"].get<std::string>().rfind(
                "Keldrin did not start the raw-folder restore because the clinic is open.", 0),
            0u);

  auto none = host.post(admin.token, "/api/resolve_external_link",
                        R"({"system":"nexus","instance":"main","externalId":"4711"})");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "null");
}

TEST(RouteFrame, TheFirstInputThatCannotBeTakenWins) {
  RouteHost host;
  auto open_group = std::make_shared<const RouteGroup>(RouteGroup{});
  std::atomic<int> calls{0};
  add_api_route(host.router(), open_group, host.context(), "needs_scope",
                [&calls](HostContext&, const RequestScope&, JsonBody<records::PatientPageRequest>) {
                  ++calls;
                  return JsonNull{};
                });
  add_api_route(host.router(), open_group, host.context(), "needs_session",
                [&calls](const Session&, PeerAddr, JsonBody<records::PatientPageRequest>) {
                  ++calls;
                  return JsonNull{};
                });
  add_api_route(host.router(), open_group, host.context(), "needs_peer",
                [&calls](PeerAddr peer, std::optional<PeerAddr> again) {
                  ++calls;
                  return peer.address + "|" + (again ? again->address : "none");
                });
  host.start();

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The body is refused as well (wrong content type), but the missing extension comes first.
  const std::vector<Case> cases = {
      {"/api/needs_scope", 500, "Missing request extension: RequestScope"},
      {"/api/needs_session", 500, "Missing request extension: Session"},
  };
  for (const auto& c : cases) {
    auto reply = host.post("", c.path, "not json", "text/plain");
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(calls.load(), 0);
  auto peer = host.post("", "/api/needs_peer", "");
  EXPECT_EQ(peer.status, 200);
  EXPECT_EQ(peer.body, "\"127.0.0.1|127.0.0.1\"");
}

TEST(RouteFrame, OperationFailuresAnswerTheirErrorAndHideDatabaseText) {
  RouteHost host;
  register_read_only_routes(host.table());
  add_api_route(host.router(), host.api_group(), host.context(), "get_patient",
                [](const RequestScope&) -> JsonNull { throw AppError::validation("bad date"); });
  host.start();
  auto admin = host.add_account("ada", "admin");
  {
    auto connection = host.context()->pool->acquire();
    connection.execute("ALTER TABLE relation_types RENAME TO relation_types_gone");
  }
  auto failed = host.post(admin.token, "/api/list_relation_types", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(nlohmann::json::parse(failed.body),
            nlohmann::json({{"type", "DatabaseError"}, {"message", "internal server error"}}));
  EXPECT_EQ(failed.body.find("relation_types"), std::string::npos);

  auto refused = host.post(admin.token, "/api/get_patient", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            nlohmann::json({{"type", "ValidationError"}, {"message", "bad date"}}));
}

TEST(RouteFrame, ACallerConfinedToGroupsListsOnlyItsGroupsPatients) {
  RouteHost host;
  register_read_only_routes(host.table());
  host.start();
  auto& service = host.vault().service();
  auto inside = keldrin::testing::make_patient(service, "Inside", "Ina");
  keldrin::testing::make_patient(service, "Outside", "Otto");
  auto admin = host.add_account("ada", "admin");
  auto clerk = host.add_account("cleo", "front_office");
  const std::vector<std::string> confined_permissions = {"view_patient_list"};
  host.context()->role_policy->set_role_permissions("front_office", confined_permissions);
  ASSERT_TRUE(auth::is_restricted_to_access_groups(*host.context()->role_policy, "front_office"));
  auto group = service.create_access_group("Ortho", std::nullopt);
  service.set_group_users(group.id, {clerk.id});
  service.set_patient_groups(inside.id, {group.id});

  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    for (const auto& patient : nlohmann::json::parse(body)) out.push_back(patient["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto confined = host.post(clerk.token, "/api/list_patients", "");
  ASSERT_EQ(confined.status, 200) << confined.body;
  EXPECT_EQ(ids(confined.body), std::vector<std::string>{inside.id});
  auto everyone = host.post(admin.token, "/api/list_patients", "");
  ASSERT_EQ(everyone.status, 200) << everyone.body;
  EXPECT_EQ(ids(everyone.body).size(), 2u);
}

TEST(RouteFrame, RejectionTraceNamesStatusAndKindButNeverTheBody) {
  RouteHost host;
  add_api_route(host.router(), host.api_group(), host.context(), "list_patients_page",
                [](JsonBody<records::PatientPageRequest>) { return JsonNull{}; });
  host.start();
  auto admin = host.add_account("ada", "admin");
  keldrin::testing::LogCapture capture({"keldrin_server::route_frame"});
  auto reply =
      host.post(admin.token, "/api/list_patients_page", "{\"quickFilter\": 7, \"x\": \"hunter2\"}");
  ASSERT_EQ(reply.status, 422) << reply.body;
  auto reply2 = host.post(admin.token, "/api/list_patients_page",
                          "{\"cursor\": \"Lind, Ada\", \"limit\": -1}");
  ASSERT_EQ(reply2.status, 422) << reply2.body;
  ASSERT_NE(reply2.body.find("-1"), std::string::npos) << "the answer itself quotes the value";
  EXPECT_EQ(capture.matching("rejecting request status=422 kind=json_data").size(), 2u)
      << capture.all_text();
  EXPECT_EQ(capture.all_text().find("-1"), std::string::npos);
  EXPECT_EQ(capture.all_text().find("Lind"), std::string::npos);
}

// ---- Settings gates -----------------------------------------------------------------------

enum class SettingsState { RoleBased, Password, None, Missing, Unreadable };

void put_settings(RouteHost& host, SettingsState state) {
  switch (state) {
    case SettingsState::RoleBased:
      return host.write_settings(AccessControlMode::RoleBased);
    case SettingsState::Password:
      return host.write_settings(AccessControlMode::Password);
    case SettingsState::None:
      return host.write_settings(AccessControlMode::None);
    case SettingsState::Missing:
      return host.remove_settings();
    case SettingsState::Unreadable:
      return host.write_unreadable_settings();
  }
}

TEST(RouteFrame, SettingsReadersFailClosedInOppositeDirections) {
  RouteHost host;
  auto& policy = *host.context()->role_policy;
  const std::vector<std::string> all = {"manage_users", "view_patient_list", "view_all_patients"};
  const std::vector<std::string> fewer = {"manage_users", "view_all_patients"};
  policy.set_role_permissions("boss", all);
  policy.set_role_permissions("deputy", fewer);
  const Session deputy{"u1", "dee", "deputy"};
  const std::string sentence =
      "Adding a role requires role-based access control. This install signs in with a single "
      "shared account, so it has exactly one user and no roles to assign. An administrator can "
      "enable it on the clinic's own computer, under Settings → Security.";

  struct Case {
    SettingsState state;
    bool role_based_gate_passes;
    bool cover_check_runs;
  };
  const std::vector<Case> cases = {
      {SettingsState::RoleBased, true, true},   {SettingsState::Password, false, false},
      {SettingsState::None, false, false},      {SettingsState::Missing, false, true},
      {SettingsState::Unreadable, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    put_settings(host, c.state);
    keldrin::testing::LogCapture capture({"keldrin_core::config::settings"});
    if (c.role_based_gate_passes) {
      EXPECT_NO_THROW(require_role_based_access(*host.context(), "Adding a role"));
    } else {
      try {
        require_role_based_access(*host.context(), "Adding a role");
        ADD_FAILURE() << "the role-based gate passed";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
        EXPECT_EQ(error.message(), sentence);
      }
    }
    if (c.state == SettingsState::Missing) {
      EXPECT_EQ(capture.matching("no clinic settings.json under this data dir").size(), 1u);
    }
    if (c.cover_check_runs) {
      try {
        require_target_role_covered(*host.context(), deputy, "boss");
        ADD_FAILURE() << "the cover check passed";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::AuthorizationError);
        EXPECT_EQ(error.message(),
                  "cannot manage an account whose role holds permissions you do not hold");
      }
    } else {
      EXPECT_NO_THROW(require_target_role_covered(*host.context(), deputy, "boss"));
    }
  }
}

TEST(RouteFrame, RoleCoverUnderRoleBasedControl) {
  RouteHost host;
  auto& policy = *host.context()->role_policy;
  const std::vector<std::string> all = {"manage_users", "view_patient_list", "view_all_patients"};
  const std::vector<std::string> fewer = {"manage_users", "view_all_patients"};
  policy.set_role_permissions("boss", all);
  policy.set_role_permissions("twin", all);
  policy.set_role_permissions("deputy", fewer);
  struct Case {
    std::string caller;
    std::string target;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"deputy", "boss", false},         // a proper subset
      {"twin", "boss", true},            // the same permissions
      {"boss", "deputy", true},          // a superset
      {"boss", "no_such_role", true},    // an unknown target holds nothing
      {"no_such_role", "deputy", false}  // an unknown caller holds nothing
  };
  for (const auto& c : cases) {
    const Session caller{"u1", "someone", c.caller};
    if (c.covered) {
      EXPECT_NO_THROW(require_target_role_covered(*host.context(), caller, c.target))
          << c.caller << " over " << c.target;
    } else {
      EXPECT_THROW(require_target_role_covered(*host.context(), caller, c.target), AppError)
          << c.caller << " over " << c.target;
    }
  }
}

// ---- Work past its deadline ---------------------------------------------------------------

TEST(RouteFrame, WorkAnswered408KeepsItsGateSlotUntilItEnds) {
  RouteHost host;
  auto gate = std::make_shared<Gate>(1);
  auto group = std::make_shared<const RouteGroup>(RouteGroup{
      .inner_timeout = 300ms,
      .gate = gate,
  });
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  host.router().add("POST", "/slow", group, [&](Request&) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++started;
    std::this_thread::sleep_for(1200ms);
    --running;
    return Response::json(200, "null");
  });
  host.start();

  auto first = std::async(std::launch::async, [&] { return host.post("", "/slow", ""); });
  while (started.load() == 0) std::this_thread::sleep_for(5ms);
  // The first request's answer comes at its deadline while its work goes on.
  EXPECT_EQ(first.get().status, 408);
  EXPECT_EQ(running.load(), 1);
  // A second request finds the slot still held by that work.
  EXPECT_EQ(host.post("", "/slow", "").status, 408);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(started.load(), 1);
  while (running.load() != 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->available(), 1u) << "the slot comes back when the work ends";
}

}  // namespace
}  // namespace keldrin::server
