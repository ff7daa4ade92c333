// The host's patient-area routes end to end: a real server over TLS on loopback, a real
// vault behind the authentication layer, and the audit rows each route leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_test_support.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/server/patient_routes.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/server.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "tls_client.hpp"

namespace keldrin::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testclient::Client;
using testclient::Reply;

struct AuditRow {
  std::string username;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> details;
};

class PatientRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
    context_ = testhost::vault_context(vault_);
    context_->scoped_service = scoped_service_over(context_->service, context_->pool);
    grant("admin", {"create_patient", "view_patient_list", "view_patient_file", "search_view",
                    "tag_documents", "manage_settings", "archive_delete", "view_all_patients"});
  }

  // A role of the clinic with exactly these permissions in the live policy.
  void grant(const std::string& role, std::vector<std::string> permissions) {
    auto connection = context_->pool->acquire();
    connection.execute(
        "INSERT OR IGNORE INTO roles (id, name, permissions, is_system) VALUES (?, NULL, '[]', 0)",
        role);
    context_->role_policy->set_role_permissions(role, permissions);
  }

  void start(std::chrono::milliseconds inner_timeout = 30s) {
    table_ = std::make_unique<RouteTable>(build_router(context_, kDefaultLoginBudget,
                                                       kDefaultUpdateBudget,
                                                       RouteTimeouts{.inner = inner_timeout}));
    server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, table_->router, context_);
  }

  std::string sign_in(const std::string& username, const std::string& role) {
    auto signed_in = testhost::sign_in(*context_->pool, username, role);
    user_ids_[username] = signed_in.user_id;
    return signed_in.token;
  }

  Reply post(const std::string& token, const std::string& operation, const std::string& body) {
    Client client(server_->port());
    return client.request(
        "POST", "/api/" + operation, body,
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }

  std::vector<AuditRow> audit_rows(const std::string& action) {
    auto connection = context_->pool->acquire();
    auto statement = connection.prepare(
        "SELECT username, entity_type, entity_id, patient_id, details FROM audit_log "
        "WHERE action = ? ORDER BY rowid");
    statement.bind(1, action);
    std::vector<AuditRow> rows;
    while (statement.step()) {
      rows.push_back(AuditRow{statement.column<std::string>(0), statement.column<std::string>(1),
                              statement.column<std::optional<std::string>>(2),
                              statement.column<std::optional<std::string>>(3),
                              statement.column<std::optional<std::string>>(4)});
    }
    return rows;
  }

  static std::string message_of(const Reply& reply) {
    return json::parse(reply.body).value("message", std::string("<no message>"));
  }

  testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  std::unique_ptr<RouteTable> table_;
  std::unique_ptr<HostServer> server_;
  std::map<std::string, std::string> user_ids_;
};

// --- Search rights -------------------------------------------------------------------------

TEST_F(PatientRoutesTest, SearchRefusesWhatTheRoleMayNotUseThenReducesTheRows) {
  auto patient = testing::make_patient(vault_.service(), "Lane", "Mia");
  {
    records::UpdatePatientRequest update{.id = patient.id, .updated_at = patient.updated_at};
    update.phone = std::optional<std::string>("555-0100");
    vault_.service().update_patient(update);
  }
  auto field = vault_.service().create_custom_field(records::CreateCustomFieldRequest{
      .label = "Colour", .field_type = "text", .scope = "patient"});
  vault_.service().set_patient_custom_fields(patient.id, {{field.id, "blue"}}, 0);

  // Every role sees every patient; they differ in contact details and custom fields only.
  grant("searcher", {"search_view", "view_all_patients"});
  grant("lister", {"search_view", "view_patient_list", "view_all_patients"});
  grant("reader", {"search_view", "view_patient_list", "view_patient_file", "view_all_patients"});
  std::map<std::string, std::string> tokens;
  for (const char* role : {"searcher", "lister", "reader"}) {
    tokens[role] = sign_in(std::string(role) + "-user", role);
  }
  start();

  struct Case {
    std::string role;
    std::string body;
    int status;
    std::string message;  // of a refusal
    bool phone_shown;
    bool values_shown;
    std::size_t rows = 1;
  };
  const std::string cf_filter =
      R"({"customFieldFilters":[{"fieldId":")" + field.id + R"(","value":"blue"}]})";
  const std::vector<Case> cases = {
      // A blank phone passes the check and is then an ordinary filter that matches nobody.
      {"searcher", R"({"phone":"   "})", 200, "", false, false, 0},
      {"searcher", R"({"phone":"555"})", 403,
       "This account may not search by patient contact details.", false, false},
      {"searcher", R"({"sort":"phone"})", 403,
       "This account may not sort by patient contact details.", false, false},
      {"searcher", R"({"sort":"cf:)" + field.id + R"("})", 403,
       "This account may not sort by custom-field values.", false, false},
      {"searcher", cf_filter, 403, "This account may not search by custom-field values.", false,
       false},
      {"searcher", R"({"sort":"cf"})", 200, "", false, false},
      {"searcher", R"({"dob":""})", 200, "", false, false, 0},
      {"lister", R"({"sort":"phone"})", 200, "", true, false},
      {"reader", cf_filter, 200, "", true, true},
  };
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.body);
    const auto reply = post(tokens[c.role], "search_patients", c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(reply.body)["type"], "AuthorizationError");
      EXPECT_EQ(message_of(reply), c.message);
      continue;
    }
    ++answered;
    const auto rows = json::parse(reply.body)["patients"];
    ASSERT_EQ(rows.size(), c.rows) << reply.body;
    if (c.rows == 0) continue;
    const auto& row = rows[0];
    EXPECT_EQ(row["patientId"], patient.id);
    EXPECT_EQ(row["lastName"], "Lane");
    if (c.phone_shown) {
      EXPECT_EQ(row["phone"], "555-0100");
    } else {
      EXPECT_TRUE(row["phone"].is_null());
    }
    if (c.values_shown) {
      EXPECT_EQ(row["customFieldValues"][field.id], "blue");
    } else {
      EXPECT_TRUE(row["customFieldValues"].empty());
    }
  }
  // One read row for every search that ran, none for a refused one, and no criteria in it.
  const auto rows = audit_rows("read");
  ASSERT_EQ(rows.size(), answered);
  for (const auto& row : rows) {
    EXPECT_EQ(row.entity_type, "patient");
    EXPECT_FALSE(row.entity_id);
    EXPECT_FALSE(row.patient_id);
    EXPECT_EQ(row.details, "searched patient records");
  }
}

// The birth-date right cannot be missing once the layer in front admitted the search, so the
// route step is driven directly with a live policy that withholds it.
TEST_F(PatientRoutesTest, SearchRightsFollowTheLivePolicyOfTheCallersRole) {
  testing::make_patient(vault_.service());
  grant("no_dates", {"view_patient_list", "view_patient_file", "view_all_patients"});
  const Session session{"u1", "nora", "no_dates"};
  const RequestScope scope{std::nullopt, context_->service, context_->pool};
  const RouteCall call{*context_, session, scope};
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"dobFrom":""})",
       "AuthorizationError: This account may not search by patient birth date."},
      {R"({"ageMax":40})",
       "AuthorizationError: This account may not search by patient birth date."},
      {R"({"sort":"dob"})", "AuthorizationError: This account may not sort by patient birth date."},
      {R"({"dob":"  "})", "ok"},
      {R"({"phone":"5"})", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::outcome([&] {
                search_patients_route(
                    call, keldrin::json::from_json_text<records::SearchRequest>(c.body));
              }),
              c.outcome)
        << c.body;
  }
  EXPECT_EQ(audit_rows("read").size(), 2u) << "only the searches that ran are recorded";
  const auto rights = search_rights_for_role(*context_->role_policy, "no_dates");
  EXPECT_TRUE(rights.contact_details);
  EXPECT_FALSE(rights.birth_date);
  EXPECT_TRUE(rights.custom_fields);
  const auto unknown = search_rights_for_role(*context_->role_policy, "nobody");
  EXPECT_FALSE(unknown.contact_details || unknown.birth_date || unknown.custom_fields);
}

// --- Backups -------------------------------------------------------------------------------

TEST_F(PatientRoutesTest, OverlappingBackupIsRefusedUntilTheRunningOneHasReallyEnded) {
  const auto admin = sign_in("ada", "admin");
  // A short time-out, so the first request is answered 408 while its backup still runs.
  start(300ms);
  // A writer holding the database keeps the backup's checkpoint waiting.
  auto writer = context_->pool->acquire();
  writer.execute("BEGIN IMMEDIATE");
  const auto first = post(admin, "create_backup", "");
  EXPECT_EQ(first.status, 408);
  const auto second = post(admin, "create_backup", "");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::parse(second.body)["type"], "Conflict");
  EXPECT_EQ(message_of(second), "A backup operation is already running");
  EXPECT_EQ(context_->backup_lock->available(), 0u) << "the timed-out backup still holds it";
  writer.execute("ROLLBACK");

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (context_->backup_lock->available() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(context_->backup_lock->available(), 1u);
  EXPECT_EQ(vault_.service().list_backups().size(), 1u) << "the first backup ran to its end";
  std::this_thread::sleep_for(1100ms);  // backups are named by the second
  // Once the lock is free another backup is taken on, not refused. Under the 300 ms time-out a
  // loaded machine may answer it 408 while it runs on, so its backup is awaited in the list.
  const auto third = post(admin, "create_backup", "");
  ASSERT_TRUE(third.status == 200 || third.status == 408) << third.status << " " << third.body;
  const auto third_deadline = std::chrono::steady_clock::now() + 20s;
  while (vault_.service().list_backups().size() < 2 &&
         std::chrono::steady_clock::now() < third_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(vault_.service().list_backups().size(), 2u);
}

TEST_F(PatientRoutesTest, FailedBackupFreesTheLockAndRestrictedCallersAreRefused) {
  const auto admin = sign_in("ada", "admin");
  grant("assistant", {"create_patient", "view_patient_list", "manage_settings"});
  const auto assistant = sign_in("sam", "assistant");
  start();
  // A file where the backups folder belongs makes the backup fail.
  const auto backups = vault_.data_folder() / "backups";
  std::filesystem::remove_all(backups);
  { std::ofstream(backups) << "not a folder"; }
  const auto failed = post(admin, "create_backup", "");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(message_of(failed), "internal server error");
  EXPECT_EQ(context_->backup_lock->available(), 1u);

  std::filesystem::remove(backups);
  EXPECT_EQ(post(admin, "create_backup", "").status, 200);

  // An account confined to access groups never starts one, and leaves the lock alone.
  const auto backups_before = vault_.service().list_backups().size();
  const auto refused = post(assistant, "create_backup", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["type"], "AuthorizationError");
  EXPECT_EQ(context_->backup_lock->available(), 1u);
  EXPECT_EQ(vault_.service().list_backups().size(), backups_before);
}

// --- Audit-log search ----------------------------------------------------------------------

TEST_F(PatientRoutesTest, ActivityLogExportIsRecordedWithItsCounts) {
  const auto admin = sign_in("ada", "admin");
  grant("auditor", {"manage_settings", "manage_users", "view_all_patients"});
  grant("assistant", {"manage_settings", "manage_users"});
  const auto assistant = sign_in("sam", "assistant");
  start();
  for (int i = 0; i < 3; ++i) {
    audit::log_action(*context_->pool, audit::NewAuditEntry{.action = "login",
                                                            .entity_type = "session",
                                                            .user_id = user_ids_["ada"],
                                                            .username = "ada"});
  }

  struct Case {
    std::string body;
    int status;
    std::optional<std::string> details;  // of the export row, when one is written
  };
  const std::vector<Case> cases = {
      {R"({"userId":"nobody","forExport":true})", 200,
       "activity-log CSV export served to a networked client: 0 of 0 matching rows"},
      {R"({"userId":"nobody"})", 200, std::nullopt},
      {R"({"userId":"nobody","forExport":false})", 200, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto before = audit_rows("export").size();
    const auto reply = post(admin, "search_audit_log", c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    const auto rows = audit_rows("export");
    ASSERT_EQ(rows.size(), before + (c.details ? 1 : 0)) << c.body;
    if (c.details) {
      EXPECT_EQ(rows.back().details, c.details);
      EXPECT_EQ(rows.back().entity_type, "database");
      EXPECT_EQ(rows.back().username, "ada");
      EXPECT_FALSE(rows.back().entity_id);
      EXPECT_FALSE(rows.back().patient_id);
    }
  }
  // A page of an export names its own size and the whole count.
  const auto rows_now = [&] {
    auto connection = context_->pool->acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log");
  }();
  const auto page = post(admin, "search_audit_log", R"({"limit":1,"forExport":true})");
  ASSERT_EQ(page.status, 200) << page.body;
  const auto answer = json::parse(page.body);
  ASSERT_EQ(answer["entries"].size(), 1u);
  const auto total = answer["total"].get<std::int64_t>();
  EXPECT_EQ(total, rows_now);
  EXPECT_GE(total, 4);
  EXPECT_EQ(audit_rows("export").back().details,
            "activity-log CSV export served to a networked client: 1 of " + std::to_string(total) +
                " matching rows");

  const auto exports = audit_rows("export").size();
  const auto refused = post(assistant, "search_audit_log", R"({"forExport":true})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(audit_rows("export").size(), exports);
}

// --- Relations and custom fields -----------------------------------------------------------

TEST_F(PatientRoutesTest, RelationAndCustomFieldChangesLeaveTheirRows) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto a = testing::make_patient(vault_.service(), "Alpha");
  const auto b = testing::make_patient(vault_.service(), "Beta");
  // The pair a symmetric type stores in canonical order: the later id first in the request.
  const auto& [low, high] = a.id < b.id ? std::pair(a.id, b.id) : std::pair(b.id, a.id);

  const auto created = post(admin, "create_relation_type",
                            R"({"forwardLabel":" sibling ","reverseLabel":"","isSymmetric":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto type = json::parse(created.body);
  const std::string type_id = type["id"];
  EXPECT_EQ(type["forwardLabel"], "sibling");

  const auto updated =
      post(admin, "update_relation_type",
           R"({"id":")" + type_id + R"(","expectedVersion":)" + type["version"].dump() + "}");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(post(admin, "update_relation_type",
                 R"({"id":")" + type_id + R"(","expectedVersion":)" + type["version"].dump() + "}")
                .status,
            409);

  const auto linked = post(admin, "create_patient_relation",
                           R"({"relationTypeId":")" + type_id + R"(","sourcePatientId":")" + high +
                               R"(","targetPatientId":")" + low + R"("})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  const auto relation = json::parse(linked.body);
  EXPECT_EQ(relation["sourcePatientId"], low) << "stored in canonical order";
  EXPECT_EQ(post(admin, "create_patient_relation",
                 R"({"relationTypeId":")" + type_id + R"(","sourcePatientId":")" + a.id +
                     R"(","targetPatientId":")" + a.id + R"("})")
                .status,
            400);

  const auto field = post(admin, "create_custom_field",
                          R"({"label":"Shade","fieldType":"select","scope":"patient",)"
                          R"("options":["a"," ","b "]})");
  ASSERT_EQ(field.status, 200) << field.body;
  const auto definition = json::parse(field.body);
  EXPECT_EQ(definition["options"], json::parse(R"(["a","b"])"));
  EXPECT_EQ(post(admin, "create_custom_field",
                 R"({"label":"Other","fieldType":"Text","scope":"patient"})")
                .status,
            400);
  const auto field_update =
      post(admin, "update_custom_field",
           R"({"id":")" + definition["id"].get<std::string>() +
               R"(","label":"Shade 2","options":["c"],"displayOrder":0,"expectedVersion":0})");
  ASSERT_EQ(field_update.status, 200) << field_update.body;

  struct Expected {
    std::string action;
    std::string entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> patient_id;
    std::string details;
  };
  const std::vector<Expected> expected = {
      {"relation_type_create", "relation_type", type_id, std::nullopt, "created a relation type"},
      {"relation_type_update", "relation_type", type_id, std::nullopt, "updated a relation type"},
      {"relation_create", "patient_relation", relation["id"].get<std::string>(), high,
       "linked two patient records"},
      {"create", "custom_field", definition["id"].get<std::string>(), std::nullopt,
       "created a 'select' custom field on the patient scope"},
      {"update", "custom_field", definition["id"].get<std::string>(), std::nullopt,
       "updated a custom-field definition"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.action);
    auto rows = audit_rows(e.action);
    std::erase_if(rows, [&](const AuditRow& row) { return row.entity_type != e.entity_type; });
    ASSERT_EQ(rows.size(), 1u) << "one row per success, none for a refusal";
    EXPECT_EQ(rows[0].username, "ada");
    EXPECT_EQ(rows[0].entity_id, e.entity_id);
    EXPECT_EQ(rows[0].patient_id, e.patient_id);
    EXPECT_EQ(rows[0].details, e.details);
  }
}

// --- Patients, milestones, links and deletions ----------------------------------------------

TEST_F(PatientRoutesTest, PatientChangesAndViewsLeaveTheirRowsAndRefusalsNone) {
  const auto admin = sign_in("ada", "admin");
  grant("admin", {"create_patient", "view_patient_list", "view_patient_file", "archive_delete",
                  "view_all_patients"});
  start();
  const auto created = post(admin, "create_patient",
                            R"({"lastName":"Lind","firstName":"Ada","dateOfBirth":"1980-01-02"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto patient = json::parse(created.body);
  const std::string id = patient["id"];

  const auto viewed = post(admin, "get_patient", R"({"id":")" + id + R"("})");
  ASSERT_EQ(viewed.status, 200);
  EXPECT_EQ(json::parse(viewed.body)["lastName"], "Lind");
  context_->audit_reads = false;
  EXPECT_EQ(post(admin, "get_patient", R"({"id":")" + id + R"("})").status, 200);
  context_->audit_reads = true;

  const auto updated =
      post(admin, "update_patient",
           R"({"id":")" + id + R"(","updatedAt":")" + patient["updatedAt"].get<std::string>() +
               R"(","firstName":"Eve"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The same stale time again: refused, and not recorded.
  EXPECT_EQ(post(admin, "update_patient",
                 R"({"id":")" + id + R"(","updatedAt":")" +
                     patient["updatedAt"].get<std::string>() + R"(","firstName":"Zed"})")
                .status,
            409);

  auto field = vault_.service().create_custom_field(records::CreateCustomFieldRequest{
      .label = "Colour", .field_type = "text", .scope = "patient"});
  const auto set = post(admin, "set_patient_custom_fields",
                        R"({"patientId":")" + id + R"(","values":[{"fieldId":")" + field.id +
                            R"(","value":"blue"}],"expectedVersion":0})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "null");
  const auto cleared = post(admin, "set_patient_custom_fields",
                            R"({"patientId":")" + id + R"(","values":[],"expectedVersion":1})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;

  EXPECT_EQ(post(admin, "delete_patient", R"({"id":"not-a-uuid","expectedUpdatedAt":null})").status,
            400);
  const auto deleted =
      post(admin, "delete_patient", R"({"id":")" + id + R"(","expectedUpdatedAt":null})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "null");
  EXPECT_EQ(post(admin, "get_patient", R"({"id":")" + id + R"("})").status, 404);

  struct Expected {
    std::string action;
    std::vector<std::string> details;  // one per row, in order
  };
  const std::vector<Expected> expected = {
      {"create", {"created a patient record"}},
      {"read", {"viewed a patient record"}},
      {"update", {"updated a patient record"}},
      {"custom_field_set",
       {"replaced the patient's custom-field values (1 value(s))",
        "replaced the patient's custom-field values (0 value(s))"}},
      {"delete", {"deleted a patient record (cascaded its documents, tags and taxonomy)"}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.action);
    const auto rows = audit_rows(e.action);
    ASSERT_EQ(rows.size(), e.details.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].details, e.details[i]);
      EXPECT_EQ(rows[i].entity_type, "patient");
      EXPECT_EQ(rows[i].entity_id, id);
      EXPECT_EQ(rows[i].patient_id, id);
      EXPECT_EQ(rows[i].username, "ada");
    }
  }
}

TEST_F(PatientRoutesTest, MilestoneOverridesAreRecordedAsSentAndRefusalsAreNot) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto patient = testing::make_patient(vault_.service());
  auto root = vault_.service().create_taxonomy_root("Milestone views", "document");
  auto node = vault_.service().create_taxonomy_node(root.id, "Smile", false);
  const std::string base = R"({"patientId":")" + patient.id + R"(","nodeId":")" + node.id + "\"";

  const auto pinned =
      post(admin, "set_milestone_override", base + R"(,"role":"initial","documentId":null})");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.body, "null");
  const auto refused =
      post(admin, "set_milestone_override", base + R"(,"role":"middle","documentId":null})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message_of(refused), "milestone role must be 'initial' or 'last', got 'middle'");
  const auto cleared = post(admin, "clear_milestone_override", base + R"(,"role":"last"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;

  const auto set_rows = audit_rows("milestone_set");
  ASSERT_EQ(set_rows.size(), 1u);
  EXPECT_EQ(set_rows[0].entity_type, "document");
  EXPECT_FALSE(set_rows[0].entity_id);
  EXPECT_EQ(set_rows[0].patient_id, patient.id);
  EXPECT_EQ(set_rows[0].details, "pinned the 'initial' milestone for taxonomy node " + node.id);
  const auto clear_rows = audit_rows("milestone_clear");
  ASSERT_EQ(clear_rows.size(), 1u) << "clearing what was never set is still recorded";
  EXPECT_FALSE(clear_rows[0].entity_id);
  EXPECT_EQ(clear_rows[0].patient_id, patient.id);
  EXPECT_EQ(clear_rows[0].details,
            "removed the manual 'last' milestone for taxonomy node " + node.id);
}

TEST_F(PatientRoutesTest, LinkAnswersTheLinkAndRecordsTheSystemOnlyWhenMade) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto patient = testing::make_patient(vault_.service(), "Mine");
  const std::string body = R"({"patientId":")" + patient.id +
                           R"(","system":"nexus","instance":"site-a","externalId":"rec-1",)"
                           R"("label":"#A-17"})";

  const auto linked = post(admin, "link_external_patient", body);
  ASSERT_EQ(linked.status, 200) << linked.body;
  const auto link = json::parse(linked.body);
  EXPECT_EQ(link["system"], "nexus");
  EXPECT_EQ(link["externalId"], "rec-1");
  EXPECT_EQ(vault_.service().list_external_links(patient.id).size(), 1u);
  auto rows = audit_rows("update");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entity_id, patient.id);
  EXPECT_EQ(rows[0].patient_id, patient.id);
  EXPECT_EQ(rows[0].details, "nexus linked");

  // Four of the five positions, and an unknown patient: nothing linked, nothing recorded.
  const auto short_array =
      post(admin, "link_external_patient", R"([")" + patient.id + R"(","nexus","site-b","rec-2"])");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("struct LinkExternalPatientArgs with 5 elements"),
            std::string::npos)
      << short_array.body;
  const auto unknown = post(admin, "link_external_patient",
                            R"({"patientId":"nobody","system":"nexus","instance":"site-a",)"
                            R"("externalId":"rec-3","label":"#B-2"})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(vault_.service().list_external_links(patient.id).size(), 1u);
  EXPECT_EQ(audit_rows("update").size(), 1u);
}

TEST_F(PatientRoutesTest, UnlinkAnswersTheSystemAndLeavesAnotherPatientsLinkAlone) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto mine = testing::make_patient(vault_.service(), "Mine");
  const auto other = testing::make_patient(vault_.service(), "Other");
  const auto link =
      vault_.service().link_external_patient(other.id, "nexus", "site-a", "rec-1", "#A-17");

  const auto wrong = post(admin, "unlink_external_patient",
                          R"({"patientId":")" + mine.id + R"(","linkId":")" + link.id + R"("})");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(message_of(wrong), "Link not found");
  EXPECT_EQ(vault_.service().list_external_links(other.id).size(), 1u);

  const auto removed = post(admin, "unlink_external_patient",
                            R"({"patientId":")" + other.id + R"(","linkId":")" + link.id + R"("})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"("nexus")");
  EXPECT_TRUE(vault_.service().list_external_links(other.id).empty());
  const auto rows = audit_rows("update");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entity_type, "patient");
  EXPECT_EQ(rows[0].entity_id, other.id);
  EXPECT_EQ(rows[0].patient_id, other.id);
  EXPECT_EQ(rows[0].details, "nexus unlinked");
}

TEST_F(PatientRoutesTest, DeletionsOfTypesLinksAndFieldsAreRecordedOnlyWhenDone) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto a = testing::make_patient(vault_.service(), "Alpha");
  const auto b = testing::make_patient(vault_.service(), "Beta");
  auto type = vault_.service().create_relation_type({"parent of", "child of", false});
  auto relation = vault_.service().create_patient_relation({type.id, a.id, b.id});
  auto field = vault_.service().create_custom_field(records::CreateCustomFieldRequest{
      .label = "Colour", .field_type = "text", .scope = "patient"});
  vault_.service().set_patient_custom_fields(a.id, {{field.id, "blue"}}, 0);

  struct Step {
    std::string operation;
    std::string body;
    int status;
    std::string action;  // the row a success leaves
  };
  const std::string type_body = R"({"id":")" + type.id + R"("})";
  const std::string field_body = R"({"id":")" + field.id + R"(","expectedVersion":0})";
  const std::vector<Step> steps = {
      {"delete_relation_type", type_body, 409, "relation_type_delete"},  // in use
      {"delete_custom_field", field_body, 409, "delete"},                // filled in
      {"delete_patient_relation", R"({"id":")" + relation.id + R"("})", 200, "relation_delete"},
      {"delete_patient_relation", R"({"id":")" + relation.id + R"("})", 404, "relation_delete"},
      {"delete_relation_type", type_body, 200, "relation_type_delete"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.operation + " " + step.body);
    const auto before = audit_rows(step.action).size();
    const auto reply = post(admin, step.operation, step.body);
    ASSERT_EQ(reply.status, step.status) << reply.body;
    EXPECT_EQ(audit_rows(step.action).size(), before + (step.status == 200 ? 1 : 0));
    if (step.status == 200) {
      EXPECT_EQ(reply.body, "null");
    }
  }
  vault_.service().set_patient_custom_fields(a.id, {}, 1);
  ASSERT_EQ(post(admin, "delete_custom_field", field_body).status, 200);

  const auto type_rows = audit_rows("relation_type_delete");
  ASSERT_EQ(type_rows.size(), 1u);
  EXPECT_EQ(type_rows[0].entity_id, type.id);
  EXPECT_EQ(type_rows[0].details, "removed a relation type");
  const auto link_rows = audit_rows("relation_delete");
  ASSERT_EQ(link_rows.size(), 1u);
  EXPECT_EQ(link_rows[0].entity_type, "patient_relation");
  EXPECT_EQ(link_rows[0].entity_id, relation.id);
  EXPECT_FALSE(link_rows[0].patient_id);
  EXPECT_EQ(link_rows[0].details, "removed a link between two patient records");
  const auto field_rows = audit_rows("delete");
  ASSERT_EQ(field_rows.size(), 1u);
  EXPECT_EQ(field_rows[0].entity_type, "custom_field");
  EXPECT_EQ(field_rows[0].entity_id, field.id);
  EXPECT_EQ(field_rows[0].details,
            "deleted a custom-field definition and every stored value for it");
}

// --- What the frame refuses and what a failed append leaves ----------------------------------

TEST_F(PatientRoutesTest, UndecodableBodiesRunNothingAndLeaveNoRow) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto patient = testing::make_patient(vault_.service());
  const auto count_rows = [&] {
    auto connection = context_->pool->acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log");
  };
  struct Case {
    std::string operation;
    std::string body;
    std::string content_type;
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"set_patient_custom_fields", R"({"patientId":")" + patient.id + R"(","values":[]})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {"set_milestone_override", "1", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"search_audit_log", "", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"create_patient", R"({"lastName":"X","firstName":"Y","dateOfBirth":"1990-01-01"})",
       "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"delete_patient", R"({"expectedUpdatedAt":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  const auto rows_before = count_rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Client client(server_->port());
    const auto reply =
        client.request("POST", "/api/" + c.operation, c.body,
                       {{"Authorization", "Bearer " + admin}, {"Content-Type", c.content_type}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body.rfind(c.prefix, 0), 0u) << reply.body;
  }
  EXPECT_EQ(count_rows(), rows_before);
  EXPECT_EQ(vault_.service().list_patients().size(), 1u);
  EXPECT_TRUE(vault_.service().get_patient_custom_fields(patient.id).items.empty());
}

TEST_F(PatientRoutesTest, AFailedAppendNeverChangesTheAnswer) {
  const auto admin = sign_in("ada", "admin");
  start();
  const auto linked = testing::make_patient(vault_.service(), "Linked");
  const auto link =
      vault_.service().link_external_patient(linked.id, "nexus", "site-a", "rec-9", "#B-2");
  {
    auto connection = context_->pool->acquire();
    connection.execute_batch(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
        "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  }

  const auto created = post(admin, "create_patient",
                            R"({"lastName":"Kept","firstName":"Ann","dateOfBirth":"1970-05-06"})");
  EXPECT_EQ(created.status, 200) << created.body;
  const auto unlinked =
      post(admin, "unlink_external_patient",
           R"({"patientId":")" + linked.id + R"(","linkId":")" + link.id + R"("})");
  EXPECT_EQ(unlinked.status, 200) << unlinked.body;
  EXPECT_EQ(unlinked.body, R"("nexus")");
  const auto exported = post(admin, "search_audit_log", R"({"forExport":true})");
  EXPECT_EQ(exported.status, 200) << exported.body;

  auto connection = context_->pool->acquire();
  EXPECT_EQ(
      connection.query_one<std::int64_t>("SELECT COUNT(*) FROM patients WHERE last_name = 'Kept'"),
      1);
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_TRUE(vault_.service().list_external_links(linked.id).empty());
}

// --- Callers confined to access groups ------------------------------------------------------

TEST_F(PatientRoutesTest, ACallerConfinedToGroupsActsOnlyThroughItsScope) {
  grant("ortho_nurse", {"create_patient", "view_patient_list", "search_view", "tag_documents",
                        "view_patient_file"});
  const auto nurse = sign_in("nina", "ortho_nurse");
  const auto mine = testing::make_patient(vault_.service(), "Inside");
  const auto other = testing::make_patient(vault_.service(), "Outside");
  const auto ortho = vault_.service().create_access_group("Ortho", std::nullopt);
  vault_.service().set_group_users(ortho.id, {user_ids_["nina"]});
  vault_.service().set_patient_groups(mine.id, {ortho.id});
  auto type = vault_.service().create_relation_type({"sibling", "", true});
  start();

  struct Case {
    std::string operation;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"get_patient", R"({"id":")" + other.id + R"("})", 404, "Patient not found: " + other.id},
      {"set_patient_custom_fields",
       R"({"patientId":")" + other.id + R"(","values":[],"expectedVersion":0})", 404,
       "Patient not found: " + other.id},
      {"create_patient_relation",
       R"({"relationTypeId":")" + type.id + R"(","sourcePatientId":")" + mine.id +
           R"(","targetPatientId":")" + other.id + R"("})",
       404, "Patient not found: " + other.id},
      {"unlink_external_patient", R"({"patientId":")" + other.id + R"(","linkId":"l1"})", 404,
       "Patient not found: " + other.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const auto reply = post(nurse, c.operation, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(message_of(reply), c.message);
  }
  auto connection = context_->pool->acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE username = "
                                               "'nina' AND action <> 'access_denied'"),
            0)
      << "a refusal leaves no row";
  EXPECT_TRUE(vault_.service().list_patient_relations(other.id).empty());

  const auto own = post(nurse, "get_patient", R"({"id":")" + mine.id + R"("})");
  ASSERT_EQ(own.status, 200) << own.body;
  const auto found = post(nurse, "search_patients", "{}");
  ASSERT_EQ(found.status, 200) << found.body;
  const auto rows = json::parse(found.body)["patients"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["patientId"], mine.id);
}

// Linking has no mounted route until its request body is declared; its step is driven
// directly, on the same vault and audit trail.
TEST_F(PatientRoutesTest, LinkingRecordsTheSystemOnceAndARepeatedLinkNothing) {
  const auto patient = testing::make_patient(vault_.service());
  const Session session{"u1", "ada", "admin"};
  const RequestScope scope{std::nullopt, context_->service, context_->pool};
  const RouteCall call{*context_, session, scope};

  const auto link =
      link_external_patient_route(call, patient.id, "nexus", "site-a", "rec-1", "#A-17");
  EXPECT_EQ(link.patient_id, patient.id);
  EXPECT_EQ(link.system, "nexus");
  struct Case {
    std::string patient_id;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {patient.id,
       "Conflict: This outside record is already linked to a Keldrin patient. Remove that link "
       "first."},
      {"00000000-0000-4000-8000-000000000000", "NotFound: Patient not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::outcome([&] {
                link_external_patient_route(call, c.patient_id, "nexus", "site-a", "rec-1",
                                            "#A-17");
              }),
              c.outcome);
  }
  const auto rows = audit_rows("update");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entity_type, "patient");
  EXPECT_EQ(rows[0].entity_id, patient.id);
  EXPECT_EQ(rows[0].patient_id, patient.id);
  EXPECT_EQ(rows[0].details, "nexus linked");
}

}  // namespace
}  // namespace keldrin::server
