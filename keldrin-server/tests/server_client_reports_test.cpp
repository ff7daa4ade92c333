// Client reports recorded in a real vault's audit trail: document conversions and previews as
// read rows, and pinned-connection changes throttled per user and workstation address over a
// real server on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_test_support.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "keldrin/server/client_reports.hpp"
#include "keldrin/server/server.hpp"
#include "service_vault.hpp"
#include "tls_client.hpp"

namespace keldrin::server {
namespace {

using testclient::Client;

constexpr std::string_view kConverted = "sent a generated patient document to the PDF converter";
constexpr std::string_view kNotRecorded = "GENERATED_DOCUMENT_NOT_RECORDED";

class ClientReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = testhost::vault_context(vault_);
    scope_.service = vault_.service_ptr();
    scope_.pool = context_->pool;
  }

  std::int64_t rows_with(std::string_view details) {
    auto connection = context_->pool->acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE details = ?",
                                              std::string(details));
  }

  // Outcome of a report: "" on success, else the error's kind name and message.
  std::string report(std::string_view patient_id) {
    try {
      report_document_conversion(*context_, scope_, session_, patient_id, kConverted, kNotRecorded);
      return "";
    } catch (const AppError& error) {
      const char* kind = error.kind() == ErrorKind::ValidationError ? "ValidationError"
                         : error.kind() == ErrorKind::NotFound      ? "NotFound"
                                                                    : "other";
      return std::string(kind) + ": " + error.message();
    }
  }

  testing::ServiceVault vault_;
  std::shared_ptr<HostContext> context_;
  RequestScope scope_;
  Session session_{"u-1", "ada", "admin"};
};

TEST_F(ClientReportsTest, ConversionOfAKnownPatientIsAReadRowWhileReadsAreAudited) {
  const auto patient = testing::make_patient(vault_.service());
  EXPECT_EQ(report(patient.id), "");
  auto connection = context_->pool->acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM audit_log WHERE action = 'read' AND entity_type = "
                "'document' AND entity_id IS NULL AND patient_id = ? AND user_id = 'u-1' AND "
                "username = 'ada' AND details = ?",
                patient.id, std::string(kConverted)),
            1);
  EXPECT_EQ(context_->metrics->audit_write.count(), 1u) << "the append is timed";

  context_->audit_reads = false;
  EXPECT_EQ(report(patient.id), "");
  EXPECT_EQ(rows_with(kConverted), 1) << "no row while reads are not audited";
}

TEST_F(ClientReportsTest, RefusedReportsWriteNothing) {
  struct Case {
    std::string patient_id;
    bool audit_reads;
    std::string outcome_prefix;
  };
  const std::vector<Case> cases = {
      {"..", true, "ValidationError: invalid path segment"},
      {"", true, "ValidationError: invalid path segment"},
      {"a/b", true, "ValidationError: invalid path segment"},
      {"con ", true, "ValidationError: invalid path segment"},
      {util::new_uuid_v4(), true, "NotFound: "},
      // Switching read audits off does not turn an unknown patient into a success.
      {util::new_uuid_v4(), false, "NotFound: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patient_id);
    context_->audit_reads = c.audit_reads;
    const auto outcome = report(c.patient_id);
    EXPECT_EQ(outcome.rfind(c.outcome_prefix, 0), 0u) << outcome;
  }
  EXPECT_EQ(rows_with(kConverted), 0);
}

TEST_F(ClientReportsTest, ReportThatCannotBeRecordedAnswersItsCode) {
  const auto patient = testing::make_patient(vault_.service());
  {
    auto connection = context_->pool->acquire();
    connection.execute_batch(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, "
        "'audit refused'); END");
  }
  EXPECT_EQ(report(patient.id), "ValidationError: GENERATED_DOCUMENT_NOT_RECORDED");
  EXPECT_EQ(template_export_refusal().message(), "each template may be exported once");
  EXPECT_EQ(template_export_refusal().kind(), ErrorKind::ValidationError);
}

TEST(ShortFingerprint, FirstSixteenDigitsInLowerCaseOrInvalid) {
  const std::string upper(64, 'A');
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, '9');
  const std::pair<std::string, std::string> cases[] = {
      {upper, std::string(16, 'a')},
      {"  " + mixed + "\t", "0123456789abcdef"},
      {std::string(63, 'a'), "invalid"},
      {std::string(65, 'a'), "invalid"},
      {std::string(63, 'a') + "g", "invalid"},
      {std::string(32, 'a') + " " + std::string(31, 'a'), "invalid"},
      {"", "invalid"},
  };
  for (const auto& [fingerprint, shortened] : cases) {
    EXPECT_EQ(short_fingerprint(fingerprint), shortened) << fingerprint;
  }
}

TEST(ClientPinChangeDetails, OneSentenceWithReasonAndShortFingerprints) {
  const std::string fp(64, 'C');
  struct Case {
    std::string peer;
    ClientPinChange change;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20",
       {"unreachable", fp, std::nullopt},
       "the client workstation at 192.168.1.20 had its clinic connection changed while signed "
       "out because the clinic host was unreachable; it reports pinning cccccccccccccccc\u2026, "
       "previously none\u2026"},
      {"fe80::1",
       {"fingerprint_mismatch", fp, std::string(63, 'd')},
       "the client workstation at fe80::1 had its clinic connection changed while signed out "
       "because the clinic host's certificate no longer matched the pinned one; it reports "
       "pinning cccccccccccccccc\u2026, previously invalid\u2026"},
      {"",
       {"address_changed", "x", fp},
       "the client workstation at unknown had its clinic connection changed while signed out "
       "because the clinic host moved to a new address, keeping its certificate; it reports "
       "pinning invalid\u2026, previously cccccccccccccccc\u2026"},
      {"10.0.0.1",
       {"Unreachable", fp, std::nullopt},
       "the client workstation at 10.0.0.1 had its clinic connection changed while signed out "
       "because of a reason not recognised by this host build; it reports pinning "
       "cccccccccccccccc\u2026, previously none\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_pin_change_details(c.peer, c.change), c.details);
  }
  EXPECT_EQ(pin_report_key("u-1", "10.0.0.1"), "u-1@10.0.0.1");
  EXPECT_EQ(pin_report_key("u-1", ""), "u-1@unknown");
}

TEST(ClientPinChangeReports, FivePerUserAndAddressAnHourAnotherAddressStillAccepted) {
  testing::ServiceVault vault;
  auto context = testhost::vault_context(vault);
  const std::vector<std::string> permissions = {"view_patient_list", "view_all_patients"};
  context->role_policy->set_role_permissions("admin", permissions);
  auto limiter = std::make_shared<PinReportLimiter>(kPinReportsPerHour, kPinReportWindow);

  Router router;
  router.add("POST", "/api/report_client_pin_change",
             std::make_shared<const RouteGroup>(RouteGroup{.authenticate = true}),
             [context, limiter](Request& request) {
               const auto body = nlohmann::json::parse(request.body);
               record_client_pin_change(
                   *context, *limiter, *request.session, request.peer,
                   ClientPinChange{body["reason"], body["newFingerprint"], std::nullopt});
               return Response::json(200, "null");
             });
  const auto tls = load_or_create_host_tls(vault.data_folder(), {"localhost", "127.0.0.1"});
  auto server = HostServer::serve_host(tls, "127.0.0.1", 0, router, context);

  const auto ada = testhost::sign_in(*context->pool, "ada", "admin");
  const auto& token = ada.token;
  const std::string body =
      nlohmann::json{{"reason", "unreachable"}, {"newFingerprint", std::string(64, 'F')}}.dump();
  const auto send = [&](const std::string& from) {
    Client client(server->port(), from);
    return client.request("POST", "/api/report_client_pin_change", body,
                          {{"Authorization", "Bearer " + token}});
  };
  for (int i = 0; i < 5; ++i) {
    const auto accepted = send("127.0.0.1");
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.body, "null");
  }
  const auto refused = send("127.0.0.1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["message"],
            "too many clinic-connection reports from this session; no further report is accepted "
            "from this workstation until the current hour's limit lapses — this does not confirm "
            "that an earlier report was recorded");
  EXPECT_EQ(send("127.0.0.2").status, 200) << "another workstation has its own allowance";
  server->serve_until_shutdown();

  auto connection = context->pool->acquire();
  const auto rows_from = [&](const std::string& peer) {
    return connection.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM audit_log WHERE action = 'update' AND entity_type = 'system' AND "
        "entity_id = 'client_pin_change' AND user_id = ? AND patient_id IS NULL AND details = ?",
        ada.user_id,
        client_pin_change_details(peer, {"unreachable", std::string(64, 'F'), std::nullopt}));
  };
  EXPECT_EQ(rows_from("127.0.0.1"), 5);
  EXPECT_EQ(rows_from("127.0.0.2"), 1);
  EXPECT_EQ(context->metrics->audit_write.count(), 0u) << "the report's append is not timed";
}

}  // namespace
}  // namespace keldrin::server
