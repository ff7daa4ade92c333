// The routines route handlers share, over a real vault: import audits, the target account's
// role, and the template conflict refusal.

#include <gtest/gtest.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/server.hpp"
#include "service_vault.hpp"
#include "template_package_fixtures.hpp"

namespace keldrin::server {
namespace {

class RouteAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.service = vault_.service_ptr();
    context_.pool = vault_.vault().pool();
  }
  testing::ServiceVault vault_;
  HostContext context_;
  Session session_{"u-1", "alice", "admin"};
};

TEST_F(RouteAuditTest, ImportAuditNamesTheQueuedCountAndIsTimed) {
  write_import_audit(context_, session_, "p-9", 3);
  EXPECT_TRUE(audit::audit_entry_exists_without_entity(
      *context_.pool, "import", "document", "queued 3 document(s) for import into a patient"));
  EXPECT_EQ(context_.metrics->audit_write.count(), 1u);

  // Reads are audited only while the host audits reads.
  write_read_audit(context_, session_, "library_document", "lib-1", std::nullopt, "served");
  context_.audit_reads = false;
  write_read_audit(context_, session_, "library_document", "lib-2", std::nullopt, "served");
  EXPECT_TRUE(
      audit::audit_entry_exists(*context_.pool, "read", "library_document", "lib-1", "served"));
  EXPECT_FALSE(
      audit::audit_entry_exists(*context_.pool, "read", "library_document", "lib-2", "served"));
  EXPECT_EQ(context_.metrics->audit_write.count(), 2u);
}

TEST_F(RouteAuditTest, TargetUserAnswersTheRoleOrNothing) {
  const auto id = util::new_uuid_v4();
  auth::create_user_account(*context_.pool, id,
                            auth::NewUser{"bob", "password-of-bob", "dental_assistant"});
  EXPECT_EQ(load_target_user(context_, id), std::optional<std::string>("dental_assistant"));
  EXPECT_EQ(load_target_user(context_, util::new_uuid_v4()), std::nullopt);
  EXPECT_EQ(load_target_user(context_, "' OR 1=1 --"), std::nullopt);
}

TEST_F(RouteAuditTest, FailedAppendReachesOnlyTheTimedWritersCallerAndIsStillTimed) {
  context_.pool->acquire().execute_batch(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;");
  const RouteAuditEntry entry{.action = "update",
                              .entity_type = "patient",
                              .entity_id = "p-1",
                              .details = "changed the patient's record"};
  struct Case {
    const char* name;
    std::function<void()> write;
    bool reaches_caller;
  };
  const std::vector<Case> cases = {
      {"timed", [&] { write_route_audit_timed(context_, session_, entry); }, true},
      {"plain", [&] { write_route_audit(context_, session_, entry); }, false},
      {"read", [&] { write_read_audit(context_, session_, "document", "d-1", "p-1", "served"); },
       false},
      {"import", [&] { write_import_audit(context_, session_, "p-1", 2); }, false},
  };
  std::uint64_t timed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reaches_caller) {
      try {
        c.write();
        ADD_FAILURE() << "the failed append was reported as written";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
      }
    } else {
      EXPECT_NO_THROW(c.write());
    }
    EXPECT_EQ(context_.metrics->audit_write.count(), ++timed) << "a failed append is timed too";
  }
  EXPECT_EQ(context_.pool->acquire().query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log"), 0);

  context_.pool->acquire().execute_batch("DROP TRIGGER refuse_audit;");
  write_route_audit_timed(context_, session_, entry);
  EXPECT_TRUE(audit::audit_entry_exists(*context_.pool, "update", "patient", "p-1",
                                        "changed the patient's record"));
}

TEST_F(RouteAuditTest, TemplateForRouteCarriesTheDigestOfItsCurrentVersionOrNone) {
  const auto bytes = testing::packages::package_bytes("docx");
  const records::DocumentTemplate created = vault_.service().update_template_file(
      records::CreateTemplateRequest{"Recall letter", "docx", {}}, bytes);
  struct Case {
    const char* name;
    std::string id;
    std::int64_t version;
    std::optional<std::string> digest;
  };
  const std::vector<Case> cases = {
      {"current version", created.id, created.version, util::sha256_hex(bytes)},
      {"changed meanwhile", created.id, created.version + 1, std::nullopt},
      {"unknown template", util::new_uuid_v4(), 0, std::nullopt},
      {"id that is no id", "../templates", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::DocumentTemplate record = created;
    record.id = c.id;
    record.version = c.version;
    record.file_sha256 = "a digest the client must not trust";
    const auto answered = fetch_template_for_route(record, vault_.service());
    EXPECT_EQ(answered.file_sha256, c.digest);
    record.file_sha256 = c.digest;
    EXPECT_EQ(answered, record) << "nothing else of the record changes";
  }
}

TEST(TemplateConflict, IsAConflictWithTheReloadAdvice) {
  const AppError error = template_conflict_error();
  EXPECT_EQ(error.kind(), ErrorKind::Conflict);
  EXPECT_EQ(app_error_into_response(error).status, 409);
  EXPECT_NE(error.text().find("Please reload and try again."), std::string::npos);
}

}  // namespace
}  // namespace keldrin::server
