// Administration over real TLS on loopback against a real vault: accounts, the caller's own
// user name, roles, session settings and access groups, with their gates, role cover, audit
// rows and the notice to the host's own session.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_table.hpp"
#include "route_host.hpp"

namespace keldrin::server {
namespace {

using config::AccessControlMode;
using nlohmann::json;
using testing::Account;
using testing::RouteHost;

const std::string kRoleBasedSentence =
    " requires role-based access control. This install signs in with a single shared account, "
    "so it has exactly one user and no roles to assign. An administrator can enable it on the "
    "clinic's own computer, under Settings → Security.";
const std::string kNotCovered =
    "cannot manage an account whose role holds permissions you do not hold";

class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    register_account_routes(host_.table());
    register_read_only_routes(host_.table());
    host_.context()->on_account_changed = [this](const std::string& id,
                                                 const std::optional<std::string>& role) {
      std::lock_guard lock(mutex_);
      changed_.emplace_back(id, role);
    };
    host_.start();
    ada_ = host_.add_account("ada", "admin");
    bert_ = host_.add_account("bert", "front_office");
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> changed() {
    std::lock_guard lock(mutex_);
    return changed_;
  }

  std::optional<auth::UserRow> user(const std::string& id) {
    auto connection = host_.context()->pool->acquire();
    return auth::get_user_by_id(connection, id);
  }

  std::string updated_at(const std::string& id) { return user(id).value().updated_at; }

  json call(const std::string& token, const std::string& operation, const json& body,
            int expected_status) {
    auto reply = host_.post(token, "/api/" + operation, body.dump());
    EXPECT_EQ(reply.status, expected_status) << operation << ": " << reply.body;
    return reply.body.empty() ? json() : json::parse(reply.body, nullptr, false);
  }

  RouteHost host_;
  Account ada_;
  Account bert_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<std::string>>> changed_;
};

TEST_F(AccountRoutes, OutsideRoleBasedControlTheAdministrationRoutesNameTheirPhrase) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no settings file" : "Password mode");
    if (missing) {
      host_.remove_settings();
    } else {
      host_.write_settings(AccessControlMode::Password);
    }
    struct Case {
      std::string operation;
      json body;
      std::string phrase;
    };
    const std::vector<Case> cases = {
        {"create_user",
         {{"username", "cleo"}, {"password", "long-enough-1"}, {"role", "front_office"}},
         "Adding a user account"},
        {"update_user_role",
         {{"userId", bert_.id}, {"role", "dentist"}, {"expectedUpdatedAt", updated_at(bert_.id)}},
         "Changing a user's role"},
        {"delete_user", {{"userId", bert_.id}}, "Deleting a user account"},
        {"create_role", {{"name", "Lab"}, {"permissions", json::array()}}, "Adding a role"},
        {"update_role", {{"roleId", "dentist"}, {"expectedUpdatedAt", "x"}}, "Editing a role"},
        {"delete_role", {{"roleId", "dentist"}}, "Deleting a role"},
        {"create_access_group", {{"name", "Ortho"}}, "Managing access groups"},
        {"set_patient_groups",
         {{"patientId", "p"}, {"groupIds", json::array()}},
         "Managing access groups"},
    };
    for (const auto& c : cases) {
      auto answer = call(ada_.token, c.operation, c.body, 400);
      EXPECT_EQ(answer["type"], "ValidationError") << c.operation;
      EXPECT_EQ(answer["message"], c.phrase + kRoleBasedSentence) << c.operation;
    }
    EXPECT_EQ(host_.vault().service().list_users().size(), 2u);
    EXPECT_EQ(user(bert_.id)->role, "front_office");
    EXPECT_TRUE(host_.vault().service().list_access_groups().empty());
  }
  // The password reset has no mode gate: the shared account needs it too.
  host_.write_settings(AccessControlMode::Password);
  call(ada_.token, "reset_user_password",
       {{"userId", bert_.id},
        {"newPassword", "a-new-password"},
        {"expectedUpdatedAt", updated_at(bert_.id)}},
       200);
  auto connection = host_.context()->pool->acquire();
  EXPECT_TRUE(auth::verify_user_password(connection, bert_.id, "a-new-password"));
  EXPECT_TRUE(host_.audit_rows("create").empty());
}

TEST_F(AccountRoutes, ACallerWhoseRoleHoldsLessIsRefusedForTheAccountAndTheRequestedRole) {
  auto deputy_role =
      host_.vault().service().create_role("admin", "Deputy",
                                          {"manage_users", "view_patient_list", "view_all_patients",
                                           "create_patient", "use_ai", "view_patient_file"});
  auto dee = host_.add_account("dee", deputy_role.id);
  const auto ada_stamp = updated_at(ada_.id);
  const auto bert_stamp = updated_at(bert_.id);
  struct Case {
    std::string operation;
    json body;
  };
  const std::vector<Case> cases = {
      // The account's current role is not covered.
      {"update_user_role",
       {{"userId", ada_.id}, {"role", "front_office"}, {"expectedUpdatedAt", ada_stamp}}},
      {"reset_user_password",
       {{"userId", ada_.id}, {"newPassword", "taken-over-1"}, {"expectedUpdatedAt", ada_stamp}}},
      {"delete_user", {{"userId", ada_.id}}},
      {"set_user_session_settings",
       {{"userId", ada_.id},
        {"sessionSettings", {{"duration", "oneHour"}}},
        {"expectedUpdatedAt", ada_stamp}}},
      // The requested role is not covered.
      {"create_user", {{"username", "eve"}, {"password", "long-enough-1"}, {"role", "admin"}}},
      {"update_user_role",
       {{"userId", bert_.id}, {"role", "admin"}, {"expectedUpdatedAt", bert_stamp}}},
      {"set_role_session_settings",
       {{"roleId", "admin"},
        {"sessionSettings", {{"duration", "oneHour"}}},
        {"expectedUpdatedAt", "x"}}},
  };
  const auto rows = host_.audit_rows().size();
  for (const auto& c : cases) {
    auto answer = call(dee.token, c.operation, c.body, 403);
    EXPECT_EQ(answer["message"], kNotCovered) << c.operation;
  }
  EXPECT_EQ(user(ada_.id)->role, "admin");
  EXPECT_EQ(updated_at(ada_.id), ada_stamp);
  EXPECT_EQ(user(bert_.id)->role, "front_office");
  EXPECT_EQ(host_.vault().service().list_users().size(), 3u);
  EXPECT_EQ(host_.audit_rows().size(), rows) << "refusals write no row";
  EXPECT_TRUE(changed().empty());

  // The same caller manages an account whose role it covers.
  call(dee.token, "update_user_role",
       {{"userId", bert_.id}, {"role", "front_office"}, {"expectedUpdatedAt", bert_stamp}}, 200);
}

TEST_F(AccountRoutes, AccountChangesAreAuditedAndReachTheHostsOwnSession) {
  auto created =
      call(ada_.token, "create_user",
           {{"username", "cleo"}, {"password", "long-enough-1"}, {"role", "dentist"}}, 200);
  const std::string cleo = created["id"];
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"createdAt", "effectiveSessionSettings", "id", "mfaEnabled",
                                      "role", "sessionSettings", "updatedAt", "username"}));
  auto creates = host_.audit_rows("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].entity_id, cleo);
  EXPECT_EQ(creates[0].details, "created a user account (role: dentist)");
  EXPECT_TRUE(host_.audit_rows("update").empty()) << "no settings given, no second row";

  auto dora =
      call(ada_.token, "create_user",
           {{"username", "dora"},
            {"password", "long-enough-2"},
            {"role", "front_office"},
            {"sessionSettings", {{"duration", "eightHours"}, {"keepSessionOnClose", true}}}},
           200);
  auto updates = host_.audit_rows("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].entity_id, dora["id"]);
  EXPECT_EQ(updates[0].details,
            "changed the sign-in settings of a user account: duration without activity: not set "
            "-> 8 hours; stays signed in when the app is closed: not set -> yes; 0 account(s) "
            "concerned, 0 session(s) closed");

  // A refused change neither records nor notifies.
  call(ada_.token, "update_user_role",
       {{"userId", cleo},
        {"role", "front_office"},
        {"expectedUpdatedAt", "2000-01-01T00:00:00.000Z"}},
       409);
  EXPECT_TRUE(changed().empty());

  call(ada_.token, "update_user_role",
       {{"userId", cleo}, {"role", "front_office"}, {"expectedUpdatedAt", updated_at(cleo)}}, 200);
  call(
      ada_.token, "reset_user_password",
      {{"userId", cleo}, {"newPassword", "another-one-3"}, {"expectedUpdatedAt", updated_at(cleo)}},
      200);
  auto deleted = host_.post(ada_.token, "/api/delete_user", json{{"userId", cleo}}.dump());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "null");
  EXPECT_FALSE(user(cleo));

  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {cleo, "front_office"}, {cleo, std::nullopt}, {cleo, std::nullopt}};
  EXPECT_EQ(changed(), expected);
  std::vector<std::string> details;
  for (const auto& row : host_.audit_rows()) {
    if (row.entity_id == cleo && row.action != "create") details.push_back(*row.details);
  }
  EXPECT_EQ(details,
            (std::vector<std::string>{"changed a user's role to front_office",
                                      "reset a user's password", "deleted a user account"}));
}

TEST_F(AccountRoutes, NobodyDeletesTheirOwnAccountEvenWithAStaleStamp) {
  for (const json& body :
       {json{{"userId", ada_.id}}, json{{"userId", ada_.id}, {"expectedUpdatedAt", "stale"}}}) {
    auto answer = call(ada_.token, "delete_user", body, 400);
    EXPECT_EQ(answer["message"], "Cannot delete your own account");
  }
  EXPECT_TRUE(user(ada_.id));
  EXPECT_TRUE(host_.audit_rows("delete").empty());
}

TEST_F(AccountRoutes, RenamingOnesOwnUserName) {
  auto cleo = host_.add_account("Cleo", "dentist");
  const auto rows = host_.audit_rows("access_denied").size();
  auto wrong =
      call(bert_.token, "rename_username",
           {{"expectedUsername", "bert"}, {"username", "bertram"}, {"password", "nope"}}, 401);
  EXPECT_EQ(wrong["message"], "Current password is incorrect");
  auto denied = host_.audit_rows("access_denied");
  ASSERT_EQ(denied.size(), rows + 1);
  EXPECT_EQ(denied.back().entity_type, "system");
  EXPECT_FALSE(denied.back().entity_id);
  EXPECT_EQ(denied.back().details, "username rename refused (incorrect password)");
  EXPECT_EQ(user(bert_.id)->username, "bert");

  // Every unreadable body gets the one JSON answer, never the plain-text rejection.
  struct BodyCase {
    std::string body;
    std::optional<std::string> content_type;
  };
  for (const auto& c : std::vector<BodyCase>{
           {"not json", "application/json"},
           {json{{"username", "x"}}.dump(), "application/json"},
           {json{{"expectedUsername", "bert"}, {"username", "b2"}, {"password", bert_.password}}
                .dump(),
            std::nullopt}}) {
    auto reply = host_.post(bert_.token, "/api/rename_username", c.body, c.content_type);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(reply.body),
              json({{"type", "ValidationError"}, {"message", "Invalid username rename request"}}));
  }

  struct Refused {
    std::string expected;
    std::string name;
  };
  for (const auto& c : std::vector<Refused>{{"bert", "cLEO"}, {"bert", "   "}, {"bertie", "b3"}}) {
    auto answer =
        call(bert_.token, "rename_username",
             {{"expectedUsername", c.expected}, {"username", c.name}, {"password", bert_.password}},
             400);
    EXPECT_EQ(answer["message"], "Username change refused") << c.name;
  }
  EXPECT_EQ(user(bert_.id)->username, "bert");
  EXPECT_EQ(user(cleo.id)->username, "Cleo");

  // The renamed account is always the caller's, whatever userId the body names.
  auto renamed = host_.post(bert_.token, "/api/rename_username",
                            json{{"userId", cleo.id},
                                 {"expectedUsername", "bert"},
                                 {"username", "  bertram  "},
                                 {"password", bert_.password}}
                                .dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, "\"bertram\"");
  EXPECT_EQ(user(bert_.id)->username, "bertram");
  EXPECT_EQ(user(cleo.id)->username, "Cleo");
  auto updates = host_.audit_rows("update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().entity_id, bert_.id);
  EXPECT_EQ(updates.back().details, "changed own username");
}

TEST_F(AccountRoutes, RolesAndTheirSessionSettings) {
  auto role = call(ada_.token, "create_role",
                   {{"name", "Lab"}, {"permissions", json::array({"view_patient_list"})}}, 200);
  const std::string role_id = role["id"];
  auto creates = host_.audit_rows("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].entity_type, "role");
  EXPECT_EQ(creates[0].details, "created a role (1 permissions)");

  auto kept = call(ada_.token, "update_role",
                   {{"roleId", role_id}, {"expectedUpdatedAt", role["updatedAt"]}}, 200);
  EXPECT_EQ(kept["name"], "Lab");
  EXPECT_EQ(host_.audit_rows("update").back().details, "updated a role (1 permissions)");

  auto set = [&](const std::string& duration, const std::string& stamp) {
    return call(ada_.token, "set_role_session_settings",
                {{"roleId", role_id},
                 {"sessionSettings", {{"duration", duration}}},
                 {"expectedUpdatedAt", stamp}},
                200);
  };
  auto stamp = [&] {
    for (const auto& r : host_.vault().service().list_roles()) {
      if (r.id == role_id) return r.updated_at;
    }
    return std::string();
  };
  set("oneHour", stamp());
  const auto rows = host_.audit_rows("update").size();
  auto change = set("eightHours", stamp());
  EXPECT_EQ(change["level"], "role");
  auto updates = host_.audit_rows("update");
  ASSERT_EQ(updates.size(), rows + 1);
  EXPECT_EQ(updates.back().entity_id, role_id);
  EXPECT_EQ(updates.back().details,
            "changed the sign-in settings of a role: duration without activity: 1 hour -> 8 "
            "hours; 0 account(s) concerned, 0 session(s) closed");
  auto same = set("eightHours", stamp());
  EXPECT_EQ(same["before"], same["after"]);
  EXPECT_EQ(host_.audit_rows("update").size(), rows + 1) << "an unchanged level writes no row";

  auto gone = host_.post(ada_.token, "/api/delete_role", json{{"roleId", role_id}}.dump());
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "null");
  auto deletes = host_.audit_rows("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].entity_id, role_id);
  EXPECT_EQ(deletes[0].details, "deleted a role");
}

TEST_F(AccountRoutes, AccessGroupChangesAreAuditedByCountsAndAFailedRowIsReported) {
  auto group = call(ada_.token, "create_access_group", {{"name", "Ortho"}}, 200);
  const std::string group_id = group["id"];
  auto patient = keldrin::testing::make_patient(host_.vault().service());

  auto twice = call(ada_.token, "set_group_users",
                    {{"groupId", group_id}, {"userIds", {bert_.id, bert_.id}}}, 200);
  EXPECT_EQ(twice["userCount"], 1);
  EXPECT_EQ(host_.audit_rows("update").back().details, "set an access group's users (1 user(s))");
  auto emptied =
      call(ada_.token, "set_group_users", {{"groupId", group_id}, {"userIds", json::array()}}, 200);
  EXPECT_EQ(emptied["userCount"], 0);
  EXPECT_EQ(host_.audit_rows("update").back().details, "set an access group's users (0 user(s))");

  auto none = host_.post(ada_.token, "/api/set_patient_groups",
                         json{{"patientId", patient.id}, {"groupIds", json::array()}}.dump());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
  auto row = host_.audit_rows("update").back();
  EXPECT_EQ(row.entity_type, "access_group");
  EXPECT_FALSE(row.entity_id);
  EXPECT_EQ(row.patient_id, patient.id);
  EXPECT_EQ(row.details, "set a patient's access groups (0 group(s))");

  {
    auto connection = host_.context()->pool->acquire();
    connection.execute_batch(
        "CREATE TRIGGER refuse_group_rows BEFORE INSERT ON audit_log "
        "WHEN NEW.entity_type = 'access_group' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto reply = host_.post(ada_.token, "/api/set_group_users",
                          json{{"groupId", group_id}, {"userIds", {bert_.id}}}.dump());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body),
            json({{"type", "ValidationError"},
                  {"message",
                   "the access-group change was saved but could not be recorded; check the "
                   "activity log"}}));
  auto groups = json::parse(host_.post(ada_.token, "/api/list_access_groups", "").body);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["userIds"], json::array({bert_.id})) << "the change stays stored";
}

}  // namespace
}  // namespace keldrin::server
