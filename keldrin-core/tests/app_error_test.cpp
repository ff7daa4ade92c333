#include "keldrin/core/app_error.hpp"

#include <gtest/gtest.h>

namespace keldrin {
namespace {

struct KindCase {
  ErrorKind kind;
  const char* name;
  const char* identifier;
  const char* text_for_message_m;  // text form when the message is "m"
};

const KindCase kKinds[] = {
    {ErrorKind::NotFound, "not_found", "NotFound", "Not found: m"},
    {ErrorKind::ValidationError, "validation", "ValidationError", "Validation error: m"},
    {ErrorKind::DatabaseError, "database", "DatabaseError", "Database error: m"},
    {ErrorKind::IoError, "io", "IoError", "IO error: m"},
    {ErrorKind::Conflict, "conflict", "Conflict", "Conflict: m"},
    {ErrorKind::AuthenticationError, "authentication", "AuthenticationError",
     "Authentication failed: m"},
    {ErrorKind::MfaRequired, "mfa_required", "MfaRequired", "MFA code required"},
    {ErrorKind::AuthorizationError, "authorization", "AuthorizationError", "Not authorized: m"},
    {ErrorKind::CryptoError, "cryptography", "CryptoError", "Cryptography error: m"},
    {ErrorKind::ContractMismatch, "contract_mismatch", "ContractMismatch",
     "Contract version mismatch: m"},
    {ErrorKind::ExecutionBlocked, "execution_blocked", "ExecutionBlocked",
     "This file type cannot be opened for safety reasons"},
    {ErrorKind::SessionExpired, "session_expired", "SessionExpired",
     "Your session has expired \xE2\x80\x94 please sign in again"},
    {ErrorKind::SecondaryPasswordRequired, "secondary_password_required",
     "SecondaryPasswordRequired", "Secondary password required: m"},
    {ErrorKind::OutcomeUnknown, "outcome_unknown", "OutcomeUnknown", "Outcome unknown: m"},
};

TEST(AppError, EveryKindHasItsNamesTextAndJsonRoundTrip) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.identifier);
    AppError e(c.kind, "m");
    EXPECT_STREQ(app_error_kind(e), c.name);
    EXPECT_EQ(e.text(), c.text_for_message_m);
    EXPECT_STREQ(e.what(), c.text_for_message_m);
    auto back = app_error_from_json(e.to_json());
    ASSERT_TRUE(back.has_value()) << e.to_json();
    EXPECT_EQ(back->kind(), c.kind);
    EXPECT_EQ(back->message(), e.message());
  }
}

TEST(AppError, BareKindsWriteTypeAlone) {
  EXPECT_EQ(AppError::execution_blocked().to_json(), R"({"type":"ExecutionBlocked"})");
  EXPECT_EQ(AppError::execution_blocked().diagnostic(), "ExecutionBlocked");
  auto expired = AppError::session_expired();
  EXPECT_EQ(expired.to_json(), R"({"type":"SessionExpired"})");
  EXPECT_EQ(expired.text().size(), 49u);
  auto back = app_error_from_json(expired.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind(), ErrorKind::SessionExpired);
}

TEST(AppError, MessageFormsKeepTheMessageWhereTheyShould) {
  auto mfa = AppError::mfa_required("enter the code");
  EXPECT_EQ(mfa.text(), "MFA code required");
  EXPECT_EQ(mfa.to_json(), R"({"type":"MfaRequired","message":"enter the code"})");
  EXPECT_EQ(mfa.diagnostic(), R"(MfaRequired("enter the code"))");

  auto empty = AppError::conflict("");
  EXPECT_EQ(empty.text(), "Conflict: ");
  EXPECT_EQ(empty.to_json(), R"({"type":"Conflict","message":""})");

  auto quoted = AppError::not_found("a \"b\"\n");
  EXPECT_EQ(quoted.diagnostic(), R"(NotFound("a \"b\"\n"))");
  EXPECT_EQ(quoted.to_json(), R"({"type":"NotFound","message":"a \"b\"\n"})");
}

TEST(AppError, ReadingRefusesWhatIsNotAnAppError) {
  const char* refused[] = {
      R"({"type":"not_found","message":"x"})",  // the log name, not the identifier
      R"({"type":"NotFound"})",                 // message kind without a message
      R"({"type":"NotFound","message":5})",
      R"({"message":"x"})",
      R"(["NotFound","x"])",
      R"(not json)",
      R"({"type":"NotFound","message":"a","message":"b"})",  // a repeated key is refused, not resolved
      R"({"type":"Conflict","type":"NotFound","message":"x"})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(app_error_from_json(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace keldrin
