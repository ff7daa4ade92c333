// The account operations of the local service on a real vault: sign-in with its lockout and
// two-factor codes, the remote sign-in with the account's session policy, the password
// confirmation, and the rules that depend on the session a call acts for.

#include <gtest/gtest.h>

#include <string>

#include "auth_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/sign_in.hpp"
#include "keldrin/core/auth/totp.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/service/acting_session.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::service {
namespace {

using authtest::audit_rows;
using authtest::reload;
using authtest::scalar;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const AppError kIncorrect = AppError::authentication("Incorrect password");
const AppError kLocked = AppError::authentication(
    "Account temporarily locked due to failed login attempts. Try again later.");
const AppError kBadCode = AppError::authentication("Invalid authentication code");

class LocalAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::prepare_sign_in();
    LocalServiceOptions options;
    options.clock = clock_.clock();
    service_ = LocalService::create(vault_.pool(), vault_.data_folder(), options);
    auth::init_role_policy(pool(), service_->role_policy());
  }

  db::Pool& pool() { return *vault_.pool(); }

  std::string code_at(std::int64_t step_offset = 0) {
    const auto step = static_cast<std::uint64_t>(
        clock_.now().time_since_epoch().count() / 1000 / 30 + step_offset);
    std::string text =
        std::to_string(auth::totp_code_at_step(util::base32_decode(kSecret).value(), step));
    return std::string(6 - text.size(), '0') + text;
  }

  auth::UserRow add_mfa_user(const std::string& name, const std::string& password) {
    auth::UserRow user = authtest::add_user(pool(), name, password);
    db::Connection connection = pool().acquire();
    EXPECT_TRUE(auth::set_mfa_secret(connection, user.id, kSecret));
    EXPECT_TRUE(auth::enable_mfa(connection, user.id));
    return user;
  }

  std::size_t audit_count(std::string_view action, std::string_view details) {
    std::size_t n = 0;
    for (const auto& row : audit_rows(pool())) {
      if (row.action == action && row.details == std::optional<std::string>(details)) ++n;
    }
    return n;
  }

  testing::TempVault vault_;
  authtest::TestClock clock_;
  std::shared_ptr<LocalService> service_;
};

TEST_F(LocalAccounts, FiveWrongPasswordsLockTheAccountUntilTheLockEnds) {
  const auto alice = authtest::add_user(pool(), "alice", "right-password");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        testing::error_of([&] { service_->authenticate("alice", "wrong-password", std::nullopt); }),
        kIncorrect);
  }
  EXPECT_EQ(reload(pool(), alice.id).locked_until, clock_.text(900s));
  EXPECT_EQ(audit_count("login_locked", auth::kNowLockedDetails), 1u);
  EXPECT_EQ(
      testing::error_of([&] { service_->authenticate("alice", "right-password", std::nullopt); }),
      kLocked);

  clock_.advance(900s);
  const records::AuthOutcome outcome =
      service_->authenticate("ALICE", "right-password", std::nullopt);
  EXPECT_EQ(outcome.session.user_id, alice.id);
  EXPECT_EQ(outcome.token.size(), 64u);
  EXPECT_FALSE(outcome.keep_session_on_close);
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sessions WHERE idle_secs IS NULL"),
            1);
}

TEST_F(LocalAccounts, ATwoFactorCodeSignsInOnceAndItsReplayIsRefusedWithoutCounting) {
  const auto bob = add_mfa_user("bob", "right-password");
  EXPECT_EQ(testing::error_of([&] { service_->authenticate("bob", "right-password", "  "); }),
            AppError::mfa_required("Two-factor authentication code required"));

  const std::string code = code_at();
  EXPECT_NO_THROW(service_->authenticate("bob", "right-password", code));
  EXPECT_EQ(testing::error_of([&] { service_->authenticate("bob", "right-password", code); }),
            kBadCode);
  EXPECT_EQ(reload(pool(), bob.id).failed_login_attempts, 0);
  EXPECT_EQ(audit_count("mfa_failed", auth::kReplayedTotpDetails), 1u);

  // A wrong code counts toward the lock like a wrong password.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(testing::error_of([&] { service_->authenticate("bob", "right-password", wrong); }),
            kBadCode);
  EXPECT_EQ(reload(pool(), bob.id).failed_login_attempts, 1);

  // The next step's code is accepted once more.
  EXPECT_NO_THROW(service_->authenticate("bob", "right-password", "+" + code_at(1)));
}

TEST_F(LocalAccounts, RemoteSignInFollowsTheAccountsSessionPolicy) {
  const auto carol = authtest::add_user(pool(), "carol", "right-password");
  authtest::exec(pool(),
                 "UPDATE users SET session_idle_secs = -1, keep_session_on_close = 1 "
                 "WHERE username = 'carol'");
  const records::AuthOutcome outcome =
      service_->authenticate_remote("carol", "right-password", std::nullopt, false);
  EXPECT_TRUE(outcome.keep_session_on_close);
  EXPECT_EQ(scalar<std::string>(
                pool(), "SELECT expires_at FROM sessions WHERE user_id = '" + carol.id + "'"),
            "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT idle_secs FROM sessions"), -1);

  // A host that requires a second factor refuses an account without one, after the password.
  EXPECT_EQ(testing::error_of([&] {
              service_->authenticate_remote("carol", "right-password", std::nullopt, true);
            }),
            AppError::authentication(
                "MFA enrollment is required for remote access. Enroll on the clinic host first."));
}

TEST_F(LocalAccounts, PasswordConfirmationIsCountedLockedAndAuditedLikeSignIn) {
  const auto dora = authtest::add_user(pool(), "dora", "right-password");
  EXPECT_FALSE(service_->verify_password_for("nobody", "right-password"));
  EXPECT_TRUE(service_->verify_password_for("dora", "right-password"));
  EXPECT_TRUE(service_->verify_password_for(std::nullopt, "right-password"));  // oldest account

  for (int i = 0; i < 4; ++i) EXPECT_FALSE(service_->verify_password_for("dora", "guess"));
  EXPECT_EQ(reload(pool(), dora.id).failed_login_attempts, 4);
  EXPECT_EQ(audit_count("login_failed", auth::kFailedLoginDetails), 4u);
  // A right answer ends the run of failures, as a sign-in does.
  EXPECT_TRUE(service_->verify_password_for("dora", "right-password"));
  EXPECT_EQ(reload(pool(), dora.id).failed_login_attempts, 0);

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(service_->verify_password_for("dora", "guess"));
  EXPECT_TRUE(reload(pool(), dora.id).locked_until);
  // While locked, the right password neither confirms nor signs in.
  EXPECT_EQ(testing::error_of([&] { service_->verify_password_for("dora", "right-password"); }),
            kLocked);
  EXPECT_EQ(
      testing::error_of([&] { service_->authenticate("dora", "right-password", std::nullopt); }),
      kLocked);
}

TEST_F(LocalAccounts, AnAccountNameIsChangedOnlyByTheAccountItself) {
  const auto erin = authtest::add_user(pool(), "erin", "right-password", "admin");
  const auto fred = authtest::add_user(pool(), "fred", "right-password");
  service_->authenticate("fred", "right-password", std::nullopt);

  EXPECT_EQ(testing::error_of([&] { service_->rename_username(fred.id, "fred", "fritz", "x"); }),
            AppError::authorization(kNoActingSessionMessage));
  {
    ActingSessionScope as_admin({erin.id, "admin"});
    EXPECT_EQ(testing::error_of([&] { service_->rename_username(fred.id, "fred", "fritz", "x"); }),
              AppError::authorization(kOwnAccountOnlyMessage));
  }
  EXPECT_EQ(reload(pool(), fred.id).username, "fred");

  ActingSessionScope as_fred({fred.id, "dentist"});
  EXPECT_EQ(service_->rename_username(fred.id, "fred", "  Fritz ", "x"), "Fritz");
  EXPECT_EQ(scalar<std::string>(pool(), "SELECT username FROM sessions"), "Fritz");
  EXPECT_EQ(
      testing::error_of([&] { service_->rename_username(fred.id, "fred", "frederick", "x"); }),
      AppError::conflict(std::string(auth::kUserModifiedMessage)));
}

TEST_F(LocalAccounts, ARoleIsGivenOnlyBySessionsHoldingAllOfItsPermissions) {
  const auto admin = authtest::add_user(pool(), "root", "right-password", "admin");
  const auto gina = authtest::add_user(pool(), "gina", "right-password", "dentist");
  const AppError refused = AppError::authorization(kRoleGrantRefusedMessage);

  struct Case {
    const char* acting_role;
    const char* new_role;
    bool allowed;
  };
  const Case cases[] = {
      {"dentist", "admin", false},
      {"dentist", "front_office", true},
      {"front_office", "dentist", false},
      {"admin", "admin", true},
      {"no_such_role", "front_office", false},
  };
  int created = 0;
  for (const auto& c : cases) {
    ActingSessionScope scope({gina.id, c.acting_role});
    const std::string name = "user" + std::to_string(created);
    if (c.allowed) {
      EXPECT_EQ(service_->create_user(name, "long-password", c.new_role, {}).role, c.new_role)
          << c.acting_role << " -> " << c.new_role;
      ++created;
    } else {
      EXPECT_EQ(
          testing::error_of([&] { service_->create_user(name, "long-password", c.new_role, {}); }),
          refused)
          << c.acting_role << " -> " << c.new_role;
      EXPECT_EQ(testing::error_of([&] {
                  service_->update_user_role(gina.id, c.new_role,
                                             reload(pool(), gina.id).updated_at);
                }),
                refused)
          << c.acting_role << " -> " << c.new_role;
    }
  }
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM users"), 2 + created);
  EXPECT_EQ(reload(pool(), gina.id).role, "dentist");

  EXPECT_EQ(testing::error_of(
                [&] { service_->create_user("nobody", "long-password", "front_office", {}); }),
            AppError::authorization(kNoActingSessionMessage));
  ActingSessionScope as_admin({admin.id, "admin"});
  service_->update_user_role(gina.id, "admin", reload(pool(), gina.id).updated_at);
  EXPECT_EQ(reload(pool(), gina.id).role, "admin");
}

TEST_F(LocalAccounts, EnrolmentConfirmsWithACodeAndDisablingEndsSessions) {
  const auto hank = authtest::add_user(pool(), "hank smith", "right-password");
  const records::MfaEnrollment first = service_->mfa_begin_enrollment(hank.id);
  const records::MfaEnrollment second = service_->mfa_begin_enrollment(hank.id);
  EXPECT_NE(first.secret, second.secret);
  EXPECT_EQ(second.secret.size(), 32u);
  EXPECT_EQ(second.otpauth_uri, "otpauth://totp/Keldrin:hank%20smith?secret=" + second.secret +
                                    "&issuer=Keldrin&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(reload(pool(), hank.id).mfa_secret, second.secret);

  const auto code_for = [&](const std::string& secret) {
    const auto step = static_cast<std::uint64_t>(clock_.now().time_since_epoch().count() / 30000);
    std::string text =
        std::to_string(auth::totp_code_at_step(util::base32_decode(secret).value(), step));
    return std::string(6 - text.size(), '0') + text;
  };
  EXPECT_EQ(
      testing::error_of([&] { service_->mfa_confirm_enrollment(hank.id, code_for(first.secret)); }),
      kBadCode);
  service_->mfa_confirm_enrollment(hank.id, code_for(second.secret));
  EXPECT_TRUE(reload(pool(), hank.id).mfa_enabled);
  EXPECT_EQ(testing::error_of([&] { service_->mfa_begin_enrollment(hank.id); }),
            AppError::validation(
                "Two-factor authentication is already enabled; disable it before re-enrolling."));

  clock_.advance(30s);
  service_->authenticate("hank smith", "right-password", code_for(second.secret));
  service_->mfa_disable(hank.id);
  const auto after = reload(pool(), hank.id);
  EXPECT_FALSE(after.mfa_enabled);
  EXPECT_FALSE(after.mfa_secret);
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sessions"), 0);
  std::size_t enrolled = 0;
  std::size_t disabled = 0;
  for (const auto& row : audit_rows(pool())) {
    if (row.user_id != hank.id || row.entity_type != "user") continue;
    if (row.action == "mfa_enrolled") ++enrolled;
    if (row.action == "mfa_disabled") ++disabled;
  }
  EXPECT_EQ(enrolled, 1u);
  EXPECT_EQ(disabled, 1u);
  EXPECT_EQ(testing::error_of([&] { service_->mfa_disable("no-such-user"); }),
            AppError::not_found("User not found"));
}

}  // namespace
}  // namespace keldrin::service
