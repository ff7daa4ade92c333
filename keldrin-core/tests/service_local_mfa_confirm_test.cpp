// Confirming two-factor enrolment through the local service on a real encrypted vault: which
// codes confirm, that a refusal changes nothing, and that the confirming code is spent, so it
// cannot also sign in within its 30-second window.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth_test_helpers.hpp"
#include "keldrin/core/auth/totp.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

using namespace std::chrono_literals;
using testing::outcome;

constexpr const char* kBadCode = "AuthenticationError: Invalid authentication code";

class LocalMfaConfirm : public ::testing::Test {
 protected:
  LocalService& service() { return vault_.service(); }
  db::Pool& pool() { return vault_.service().pool(); }
  std::int64_t step_now() { return vault_.clock().now().time_since_epoch().count() / 30'000; }
  // The six digits an authenticator shows for the secret at `step`.
  static std::string code_at(const std::string& secret, std::int64_t step) {
    std::string digits = std::to_string(auth::totp_code_at_step(util::base32_decode(secret).value(),
                                                                static_cast<std::uint64_t>(step)));
    return std::string(6 - digits.size(), '0') + digits;
  }
  std::size_t enrolled_entries(const std::string& user_id) {
    std::size_t count = 0;
    for (const auto& row : authtest::audit_rows(pool())) {
      if (row.user_id == user_id && row.action == "mfa_enrolled") ++count;
    }
    return count;
  }

  testing::ServiceVault vault_;
  auth::UserRow ida_ = authtest::add_user(pool(), "ida", "right-password");
};

TEST_F(LocalMfaConfirm, CodesAreCheckedAsAnAuthenticatorWritesThem) {
  const std::string secret = service().mfa_begin_enrollment(ida_.id).secret;
  const std::int64_t t = step_now();
  const std::string now = code_at(secret, t);
  struct Case {
    std::string code;
    bool confirms;
  };
  const std::vector<Case> cases{
      {code_at(secret, t + 1), true},
      {code_at(secret, t - 1), true},
      {code_at(secret, t - 2), false},
      {" " + now + "\t", true},
      {"+" + now, true},
      {"0" + now, true},
      {now.substr(0, 3) + " " + now.substr(3), false},
      {"-" + now, false},
      {now + "7", false},
      {"+", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code '" + c.code + "'");
    EXPECT_EQ(outcome([&] { service().mfa_confirm_enrollment(ida_.id, c.code); }),
              c.confirms ? "ok" : kBadCode);
  }
  const auth::UserRow after = authtest::reload(pool(), ida_.id);
  EXPECT_TRUE(after.mfa_enabled);
  EXPECT_EQ(after.failed_login_attempts, 0);  // refusals here count nothing
  EXPECT_FALSE(after.locked_until);
  EXPECT_EQ(enrolled_entries(ida_.id), 5u);  // one entry per confirmation
}

TEST_F(LocalMfaConfirm, WithoutAPendingEnrolmentNothingConfirms) {
  EXPECT_EQ(outcome([&] { service().mfa_confirm_enrollment(ida_.id, "123456"); }),
            "ValidationError: No pending MFA enrollment to confirm");
  EXPECT_EQ(outcome([&] { service().mfa_confirm_enrollment("no-such-user", "123456"); }),
            "NotFound: User not found");
  (void)service().mfa_begin_enrollment(ida_.id);
  EXPECT_EQ(outcome([&] { service().mfa_confirm_enrollment(ida_.id, "000000x"); }), kBadCode);
  EXPECT_FALSE(authtest::reload(pool(), ida_.id).mfa_enabled);
  EXPECT_EQ(enrolled_entries(ida_.id), 0u);
}

TEST_F(LocalMfaConfirm, TheConfirmingCodeCannotSignInAgainWithinItsWindow) {
  const std::string secret = service().mfa_begin_enrollment(ida_.id).secret;
  const std::string code = code_at(secret, step_now());
  service().mfa_confirm_enrollment(ida_.id, code);
  EXPECT_EQ(outcome([&] { service().authenticate("ida", "right-password", code); }), kBadCode);
  // Ten seconds on, still inside the same step: the code stays spent.
  vault_.clock().advance(10s);
  EXPECT_EQ(outcome([&] { service().authenticate("ida", "right-password", code); }), kBadCode);
  // The next step's code signs in.
  vault_.clock().advance(30s);
  EXPECT_EQ(outcome([&] {
              service().authenticate("ida", "right-password", code_at(secret, step_now()));
            }),
            "ok");
}

}  // namespace
}  // namespace keldrin::service
