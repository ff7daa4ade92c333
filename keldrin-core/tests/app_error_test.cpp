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
      R"({"type":"NotFound","message":"a","message":"b"})",  // a repeated key is refused, not
                                                             // resolved
      R"({"type":"Conflict","type":"NotFound","message":"x"})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(app_error_from_json(text).has_value()) << text;
  }
}

TEST(AppError, DetailAndCodeNeverChangeTheTextOrWireForms) {
  const ErrorDetail details[] = {ErrorDetail::PoolTimeout,     ErrorDetail::PoolClosed,
                                 ErrorDetail::WrongPassphrase, ErrorDetail::RecoveryPending,
                                 ErrorDetail::TreeTooDeep,     ErrorDetail::HeaderTooLarge,
                                 ErrorDetail::NotVerified};
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.identifier);
    const AppError plain(k.kind, "m");
    for (ErrorDetail detail : details) {
      const AppError marked = AppError(k.kind, "m").with_detail(detail).with_sqlite_code(2067);
      EXPECT_EQ(marked.detail(), detail);
      EXPECT_EQ(marked.sqlite_code(), 2067);
      EXPECT_EQ(marked.text(), plain.text());
      EXPECT_STREQ(marked.what(), plain.what());
      EXPECT_EQ(marked.diagnostic(), plain.diagnostic());
      EXPECT_EQ(marked.to_json(), plain.to_json());
      EXPECT_EQ(marked, plain);
      // The wire carries no detail: what comes back from it has none.
      const std::optional<AppError> read = app_error_from_json(marked.to_json());
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->detail(), ErrorDetail::None);
      EXPECT_EQ(read->sqlite_code(), std::nullopt);
    }
  }
  EXPECT_EQ(AppError::io("m").detail(), ErrorDetail::None);
  EXPECT_EQ(AppError::io("m").sqlite_code(), std::nullopt);
}

TEST(AppError, RewordingKeepsTheCausesDetailAndCode) {
  const AppError cause =
      AppError::database("locked").with_sqlite_code(5).with_detail(ErrorDetail::PoolTimeout);
  const AppError reworded = AppError::crypto("step: " + cause.message()).with_details_of(cause);
  EXPECT_EQ(reworded.kind(), ErrorKind::CryptoError);
  EXPECT_EQ(reworded.message(), "step: locked");
  EXPECT_EQ(reworded.sqlite_code(), 5);
  EXPECT_EQ(reworded.detail(), ErrorDetail::PoolTimeout);
  const AppError from_plain =
      AppError::crypto("x").with_sqlite_code(26).with_details_of(AppError::io("y"));
  EXPECT_EQ(from_plain.sqlite_code(), std::nullopt);
  EXPECT_EQ(from_plain.detail(), ErrorDetail::None);
}

}  // namespace
}  // namespace keldrin
