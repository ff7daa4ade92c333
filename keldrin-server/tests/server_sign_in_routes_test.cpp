// Sign-in, who-am-I, the caller's permissions, sign-out, the password re-check and two-factor
// enrolment over real TLS on loopback, against a real vault.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_table.hpp"
#include "request_auth.hpp"
#include "route_host.hpp"

namespace keldrin::server {
namespace {

using config::AccessControlMode;
using nlohmann::json;
using testing::Account;
using testing::RouteHost;

class SignInRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    register_sign_in_routes(host_.table());
    register_read_only_routes(host_.table());
  }

  std::vector<std::string> stored_digests(const std::string& user_id) {
    auto connection = host_.context()->pool->acquire();
    auto statement = connection.prepare("SELECT token FROM sessions WHERE user_id = ?");
    statement.bind(1, user_id);
    std::vector<std::string> out;
    while (statement.step()) out.push_back(statement.column<std::string>(0));
    return out;
  }

  std::size_t audit_count() { return host_.audit_rows().size(); }

  RouteHost host_;
};

TEST_F(SignInRoutes, SignInStoresOnlyTheDigestAndTheSessionAnswersWhoamiAndLogout) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  const auto before = stored_digests(ada.id).size();
  auto reply = host_.post("", "/api/authenticate",
                          json{{"username", "ada"}, {"password", ada.password}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find("{\"session\":{\"userId\":"), 0u) << reply.body;
  auto outcome = json::parse(reply.body);
  const std::string token = outcome["token"];
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(outcome["session"]["userId"], ada.id);
  EXPECT_EQ(outcome["session"]["role"], "admin");

  auto digests = stored_digests(ada.id);
  ASSERT_EQ(digests.size(), before + 1);
  EXPECT_NE(std::find(digests.begin(), digests.end(), util::sha256_hex(token)), digests.end());
  EXPECT_EQ(std::find(digests.begin(), digests.end(), token), digests.end());

  auto who = host_.post(token, "/api/whoami", "");
  ASSERT_EQ(who.status, 200) << who.body;
  auto answer = json::parse(who.body);
  EXPECT_EQ(answer["userId"], ada.id);
  EXPECT_EQ(answer["username"], "ada");
  EXPECT_EQ(answer["role"], "admin");
  EXPECT_EQ(answer["keepSessionOnClose"], false);
  EXPECT_GE(answer["sessionAgeSecs"].get<std::int64_t>(), 0);
  EXPECT_LE(answer["sessionAgeSecs"].get<std::int64_t>(), 3);

  auto first = host_.post(token, "/api/logout", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "null");
  EXPECT_EQ(stored_digests(ada.id).size(), before);
  auto second = host_.post(token, "/api/logout", "");
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(json::parse(second.body)["message"], "missing or invalid session token");
  // Only that session ended.
  EXPECT_EQ(host_.post(ada.token, "/api/whoami", "").status, 200);
}

TEST_F(SignInRoutes, WhoamiAnswersNullAgeWhenTheRowIsGone) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  // The row vanishing between the authentication layer and the handler: the handler is
  // called as the layer would have left the request.
  std::vector<std::pair<std::string, std::string>> params;
  bool known = false;
  const Route* route = host_.router().match("POST", "/api/whoami", params, known);
  ASSERT_NE(route, nullptr);
  Request request;
  request.method = "POST";
  request.path = "/api/whoami";
  request.peer = "127.0.0.1";
  request.headers = {{"authorization", "Bearer " + ada.token}};
  request.session = Session{ada.id, ada.username, ada.role};
  request.scope = RequestScope{std::nullopt, host_.context()->service, host_.context()->pool};
  {
    auto connection = host_.context()->pool->acquire();
    connection.execute("DELETE FROM sessions WHERE user_id = ?", ada.id);
  }
  auto gone = route->handler(request);
  ASSERT_EQ(gone.status, 200) << gone.body;
  auto answer = json::parse(gone.body);
  EXPECT_TRUE(answer["sessionAgeSecs"].is_null());
  EXPECT_EQ(answer["userId"], ada.id);
}

TEST_F(SignInRoutes, WhoamiKeepsTheSessionOnCloseOnlyWhenTheSettingsSayYes) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  EXPECT_EQ(json::parse(host_.post(ada.token, "/api/whoami", "").body)["keepSessionOnClose"], false)
      << "nothing set anywhere";
  // A change of the settings ends the sessions it concerns: each check signs in anew.
  for (const bool keep : {true, false}) {
    host_.vault().service().set_general_session_settings(
        records::GeneralSessionSettings{records::SessionDuration::OneHour, keep});
    auto reply = host_.post(host_.open_session(ada), "/api/whoami", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["keepSessionOnClose"], keep);
  }
}

TEST(BearerToken, OnlyTheExactSchemeInPrintableAsciiGivesAToken) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},          {"Bearer ", ""},
      {"Bearer  two", " two"},        {"Bearer a\tb", "a\tb"},
      {"bearer x", std::nullopt},     {"Bearer", std::nullopt},
      {"Bearer x\x7f", std::nullopt}, {"Bearer x\xc3\xa9", std::nullopt},
      {"Basic abc", std::nullopt},    {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Request request;
    if (c.header) request.headers.emplace_back("Authorization", *c.header);
    EXPECT_EQ(bearer_token(request), c.token) << c.header.value_or("(none)");
  }
}

TEST_F(SignInRoutes, BearerFormsOtherThanTheExactSchemeAreRefused) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  for (const std::string& value : {"bearer " + ada.token, "Bearer " + ada.token + "\xc3\xa9",
                                   std::string("Bearer "), "Bearer  " + ada.token}) {
    testclient::Client client(host_.port());
    auto reply = client.request("POST", "/api/whoami", "", {{"authorization", value}});
    EXPECT_EQ(reply.status, 401) << value;
  }
}

TEST_F(SignInRoutes, ANamelessSignInNeedsSettingsThatPositivelyAllowIt) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  enum class State { RoleBased, Password, None, Missing, Unreadable };
  struct Case {
    State state;
    bool reaches_the_operation;
  };
  const std::vector<Case> cases = {
      {State::RoleBased, false}, {State::Missing, false}, {State::Unreadable, false},
      {State::Password, true},   {State::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    switch (c.state) {
      case State::RoleBased:
        host_.write_settings(AccessControlMode::RoleBased);
        break;
      case State::Password:
        host_.write_settings(AccessControlMode::Password);
        break;
      case State::None:
        host_.write_settings(AccessControlMode::None);
        break;
      case State::Missing:
        host_.remove_settings();
        break;
      case State::Unreadable:
        host_.write_unreadable_settings();
        break;
    }
    const auto sessions = stored_digests(ada.id).size();
    const auto rows = audit_count();
    auto reply = host_.post("", "/api/authenticate", json{{"password", ada.password}}.dump());
    if (c.reaches_the_operation) {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(json::parse(reply.body)["session"]["userId"], ada.id);
      EXPECT_EQ(stored_digests(ada.id).size(), sessions + 1);
    } else {
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(json::parse(reply.body),
                json({{"type", "AuthenticationError"}, {"message", "Incorrect password"}}));
      EXPECT_EQ(stored_digests(ada.id).size(), sessions);
      EXPECT_EQ(audit_count(), rows) << "the accounts were not consulted";
    }
  }
}

TEST_F(SignInRoutes, SignInBodiesAndTheRemoteTwoFactorSwitch) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  const auto rows = audit_count();
  auto no_password = host_.post("", "/api/authenticate", json{{"username", "ada"}}.dump());
  EXPECT_EQ(no_password.status, 422);
  EXPECT_EQ(no_password.body,
            "Failed to deserialize the JSON body into the target type: missing field `password` "
            "at line 1 column 18");
  EXPECT_EQ(audit_count(), rows);

  auto wrong = host_.post("", "/api/authenticate",
                          json{{"username", "ada"}, {"password", "not-it-at-all"}}.dump());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json::parse(wrong.body)["message"], "Incorrect password");

  host_.context()->require_remote_mfa = true;
  const std::string body = json{{"username", "ada"}, {"password", ada.password}}.dump();
  auto refused = host_.post("", "/api/authenticate", body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["message"],
            "MFA enrollment is required for remote access. Enroll on the clinic host first.");
  host_.context()->require_remote_mfa = false;
  EXPECT_EQ(host_.post("", "/api/authenticate", body).status, 200);
}

TEST_F(SignInRoutes, SessionPermissionsAreTheRolesSortedByName) {
  host_.start();
  auto clerk = host_.add_account("cleo", "front_office");
  const std::vector<std::string> two = {"view_all_patients", "manage_users"};
  host_.context()->role_policy->set_role_permissions("front_office", two);
  auto reply =
      host_.post(clerk.token, "/api/get_session_permissions", "ignored body", "text/plain");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"(["manage_users","view_all_patients"])");
}

TEST_F(SignInRoutes, PasswordRecheckIsTheCallersOwnAndAudited) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  auto bert = host_.add_account("bert", "front_office");
  struct Case {
    std::string username;
    std::string password;
    std::string answer;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"bert", ada.password, "true", "unlocked tag-structure editing"},
      {"ada", bert.password, "false", "failed to unlock tag-structure editing (password rejected)"},
  };
  for (const auto& c : cases) {
    auto reply = host_.post(ada.token, "/api/verify_password_for",
                            json{{"username", c.username}, {"password", c.password}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, c.answer);
    auto rows = host_.audit_rows("tag_system_unlock");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().user_id, ada.id);
    EXPECT_EQ(rows.back().entity_type, "system");
    EXPECT_FALSE(rows.back().entity_id.has_value());
    EXPECT_EQ(rows.back().details, c.details);
  }
  EXPECT_EQ(host_.audit_rows("tag_system_unlock").size(), 2u);
}

TEST_F(SignInRoutes, TwoFactorEnrolmentIsSelfServiceAndRemovalNotifiesTheHost) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changed;
  host_.context()->on_account_changed = [&changed](const std::string& id,
                                                   const std::optional<std::string>& role) {
    changed.emplace_back(id, role);
  };
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  auto bert = host_.add_account("bert", "front_office");
  const std::string self_service =
      "Two-factor enrollment is self-service: you can only enrol the account you are signed in "
      "as.";
  for (const std::string& id : {bert.id, std::string(""), " " + ada.id}) {
    auto reply = host_.post(ada.token, "/api/mfa_begin_enrollment", json{{"userId", id}}.dump());
    EXPECT_EQ(reply.status, 403) << id;
    EXPECT_EQ(json::parse(reply.body)["message"], self_service);
  }
  auto confirm_other = host_.post(ada.token, "/api/mfa_confirm_enrollment",
                                  json{{"userId", bert.id}, {"code", "123456"}}.dump());
  EXPECT_EQ(confirm_other.status, 403);
  {
    auto connection = host_.context()->pool->acquire();
    auto row = auth::get_user_by_id(connection, bert.id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->mfa_secret.has_value()) << "the other account holds no pending secret";
  }
  auto none_pending = host_.post(ada.token, "/api/mfa_confirm_enrollment",
                                 json{{"userId", ada.id}, {"code", "123456"}}.dump());
  EXPECT_EQ(none_pending.status, 400);
  EXPECT_EQ(json::parse(none_pending.body)["message"], "No pending MFA enrollment to confirm");

  auto begun = host_.post(ada.token, "/api/mfa_begin_enrollment", json{{"userId", ada.id}}.dump());
  ASSERT_EQ(begun.status, 200) << begun.body;
  auto enrollment = json::parse(begun.body);
  EXPECT_FALSE(enrollment["secret"].get<std::string>().empty());
  EXPECT_EQ(enrollment["otpauthUri"].get<std::string>().rfind("otpauth://totp/", 0), 0u);
  EXPECT_TRUE(changed.empty());

  auto disabled = host_.post(ada.token, "/api/mfa_disable", json{{"userId", bert.id}}.dump());
  EXPECT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.body, "null");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], std::make_pair(bert.id, std::optional<std::string>()));

  // A caller whose role does not cover the account's is refused before the operation.
  const std::vector<std::string> fewer = {"manage_users", "view_all_patients"};
  host_.context()->role_policy->set_role_permissions("front_office", fewer);
  const std::string bert_token = host_.open_session(bert);
  auto refused = host_.post(bert_token, "/api/mfa_disable", json{{"userId", ada.id}}.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["message"],
            "cannot manage an account whose role holds permissions you do not hold");
  EXPECT_EQ(changed.size(), 1u);
  // An unknown account skips the cover check; the operation answers.
  auto unknown = host_.post(bert_token, "/api/mfa_disable",
                            json{{"userId", "00000000-0000-4000-8000-000000000000"}}.dump());
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(changed.size(), 1u);
}

TEST_F(SignInRoutes, PinChangeReportsAreRecordedAndLimitedPerCallerAndAddress) {
  host_.start();
  auto ada = host_.add_account("ada", "admin");
  const std::string upper(64, 'A');
  const json report = {{"changedAt", "2026-12-18T05:00:00Z"},
                       {"newFingerprint", "  " + upper + " "},
                       {"host", "192.168.1.20:8443"},
                       {"reason", "unreachable"}};
  for (int i = 0; i < 5; ++i) {
    auto reply = host_.post(ada.token, "/api/report_client_pin_change", report.dump());
    ASSERT_EQ(reply.status, 200) << i << ": " << reply.body;
    EXPECT_EQ(reply.body, "null");
  }
  auto rows = host_.audit_rows("update");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].entity_type, "system");
  EXPECT_EQ(rows[0].entity_id, "client_pin_change");
  EXPECT_EQ(
      rows[0].details,
      "the client workstation at 127.0.0.1 had its clinic connection changed while signed "
      "out because the clinic host was unreachable; it reports pinning aaaaaaaaaaaaaaaa\u2026, "
      "previously none\u2026");

  auto sixth = host_.post(ada.token, "/api/report_client_pin_change", report.dump());
  EXPECT_EQ(sixth.status, 400);
  EXPECT_EQ(json::parse(sixth.body)["message"],
            "too many clinic-connection reports from this session; no further report is accepted "
            "from this workstation until the current hour's limit lapses \u2014 this does not "
            "confirm that an earlier report was recorded");
  EXPECT_EQ(host_.audit_rows("update").size(), 5u);

  // Another workstation of the same caller has its own allowance.
  auto other = host_.post(ada.token, "/api/report_client_pin_change", report.dump(),
                          "application/json", "127.0.0.2");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_NE(host_.audit_rows("update").back().details->find("at 127.0.0.2 had"), std::string::npos);

  auto missing =
      host_.post(ada.token, "/api/report_client_pin_change", json{{"reason", "unreachable"}}.dump(),
                 "application/json", "127.0.0.3");
  EXPECT_EQ(missing.status, 422);
}

}  // namespace
}  // namespace keldrin::server
