#include "keldrin/core/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/password.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/auth/totp.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using authtest::audit_rows;
using authtest::AuditRow;
using authtest::reload;
using authtest::scalar;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class AuthSignIn : public ::testing::Test {
 protected:
  db::Pool& pool() { return *vault_.pool(); }

  records::AuthOutcome sign_in(std::optional<std::string> username, const std::string& password,
                               std::optional<std::string> code = std::nullopt,
                               SignInMode mode = SignInMode::local()) {
    return authenticate_user(pool(), username, password, code, mode, clock_.clock());
  }

  // The AppError of a refused sign-in.
  AppError refusal(std::optional<std::string> username, const std::string& password,
                   std::optional<std::string> code = std::nullopt, SignInMode mode = SignInMode::local()) {
    try {
      sign_in(std::move(username), password, std::move(code), mode);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the sign-in succeeded";
    return AppError::validation("no refusal");
  }

  std::string code_at(util::UtcMillis t, std::int64_t step_offset = 0) {
    const auto step = static_cast<std::uint64_t>(t.time_since_epoch().count() / 1000 / 30 + step_offset);
    std::string text = std::to_string(totp_code_at_step(util::base32_decode(kSecret).value(), step));
    return std::string(6 - text.size(), '0') + text;
  }

  UserRow add_mfa_user(const std::string& name, const std::string& password) {
    UserRow user = authtest::add_user(pool(), name, password);
    db::Connection connection = pool().acquire();
    EXPECT_TRUE(set_mfa_secret(connection, user.id, kSecret));
    EXPECT_TRUE(enable_mfa(connection, user.id));
    return user;
  }

  AuditRow row_for(const UserRow& user, std::string action, std::string_view details,
                   std::string entity_type = "session") {
    return {user.id, user.username, std::move(action), std::move(entity_type), std::nullopt, std::nullopt,
            std::string(details)};
  }

  testing::TempVault vault_;
  authtest::TestClock clock_;
};

TEST_F(AuthSignIn, FifthWrongPasswordLocksAndTheLockHidesWhetherThePasswordIsRight) {
  const UserRow alice = authtest::add_user(pool(), "alice", "right-password");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(refusal("alice", "wrong-password"), AppError::authentication("Incorrect password"));
  }
  EXPECT_EQ(reload(pool(), alice.id).failed_login_attempts, 4);
  EXPECT_FALSE(reload(pool(), alice.id).locked_until);

  EXPECT_EQ(refusal("ALICE", "wrong-password"), AppError::authentication("Incorrect password"));
  const UserRow locked = reload(pool(), alice.id);
  EXPECT_EQ(locked.failed_login_attempts, 0);
  EXPECT_EQ(locked.locked_until, clock_.text(900s));

  // Right and wrong passwords get the one lock answer; nothing is counted, the lock
  // does not move.
  const AppError lock = AppError::authentication(
      "Account temporarily locked due to failed login attempts. Try again later.");
  clock_.advance(899'999ms);
  EXPECT_EQ(refusal("alice", "right-password"), lock);
  EXPECT_EQ(refusal("alice", "wrong-password"), lock);
  EXPECT_EQ(reload(pool(), alice.id).failed_login_attempts, 0);
  EXPECT_EQ(reload(pool(), alice.id).locked_until, locked.locked_until);

  std::vector<AuditRow> expected(4, row_for(alice, "login_failed", "failed login"));
  expected.push_back(row_for(alice, "login_locked", "failed login \u2014 account now locked"));
  expected.push_back(row_for(alice, "login_locked", "login attempt while locked"));
  expected.push_back(row_for(alice, "login_failed", "failed login while locked"));
  EXPECT_EQ(audit_rows(pool()), expected);

  // At the lock's end the account is open again.
  clock_.advance(1ms);
  EXPECT_EQ(sign_in("alice", "right-password").session.user_id, alice.id);
  EXPECT_FALSE(reload(pool(), alice.id).locked_until);
}

TEST_F(AuthSignIn, SuccessAfterFourFailuresResetsTheCount) {
  const UserRow bob = authtest::add_user(pool(), "bob", "right-password");
  for (int i = 0; i < 4; ++i) (void)refusal("bob", "nope-nope");
  EXPECT_EQ(sign_in("bob", "right-password").session.username, "bob");
  EXPECT_EQ(reload(pool(), bob.id).failed_login_attempts, 0);
}

TEST_F(AuthSignIn, UnknownUserIsIndistinguishableFromAWrongPassword) {
  const UserRow carol = authtest::add_user(pool(), "carol", "right-password");
  (void)refusal("nobody", "warm-up");  // the stand-in hash is made once per process

  const std::uint64_t before = argon2_computation_count();
  EXPECT_EQ(refusal("nobody", "some-password"), AppError::authentication("Incorrect password"));
  EXPECT_EQ(argon2_computation_count() - before, 1u) << "an unknown name must cost one Argon2 verification";

  EXPECT_EQ(reload(pool(), carol.id).failed_login_attempts, 0);
  const std::vector<AuditRow> rows = audit_rows(pool());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (AuditRow{std::nullopt, std::nullopt, "login_failed", "session", std::nullopt, std::nullopt,
                               "unknown username (value deliberately not recorded)"}));
}

TEST_F(AuthSignIn, TwoFactorAccountAsksForItsCodeOnlyAfterTheRightPassword) {
  const UserRow dora = add_mfa_user("dora", "right-password");

  // A wrong password is an ordinary failure: counted, audited, no hint of two-factor.
  const std::uint64_t before = argon2_computation_count();
  EXPECT_EQ(refusal("dora", "wrong-password"), AppError::authentication("Incorrect password"));
  EXPECT_EQ(argon2_computation_count() - before, 1u);
  EXPECT_EQ(reload(pool(), dora.id).failed_login_attempts, 1);

  for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EXPECT_EQ(refusal("dora", "right-password", code),
              AppError::mfa_required("Two-factor authentication code required"));
  }
  EXPECT_EQ(reload(pool(), dora.id).failed_login_attempts, 1);
  EXPECT_EQ(audit_rows(pool()).size(), 1u);

  const records::AuthOutcome outcome = sign_in("dora", "right-password", code_at(clock_.now()));
  EXPECT_EQ(outcome.session.user_id, dora.id);
  EXPECT_EQ(reload(pool(), dora.id).mfa_last_step, clock_.now().time_since_epoch().count() / 30'000);
}

TEST_F(AuthSignIn, CodesAreSingleUseAndWrongCodesCountTowardTheLock) {
  const UserRow erik = add_mfa_user("erik", "right-password");
  const std::string code = code_at(clock_.now());
  sign_in("erik", "right-password", code);

  const AppError invalid = AppError::authentication("Invalid authentication code");
  EXPECT_EQ(refusal("erik", "right-password", code), invalid);
  // The previous step's code after the current one was used is a replay too.
  EXPECT_EQ(refusal("erik", "right-password", code_at(clock_.now(), -1)), invalid);
  EXPECT_EQ(reload(pool(), erik.id).failed_login_attempts, 0) << "a replay is not counted";

  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal("erik", "right-password", wrong), invalid);
  EXPECT_EQ(reload(pool(), erik.id).locked_until, clock_.text(900s));

  std::vector<AuditRow> rows = audit_rows(pool());
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (AuditRow{erik.id, "erik", "login", "session", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(rows[1], row_for(erik, "mfa_failed", "replayed TOTP code"));
  EXPECT_EQ(rows[2], row_for(erik, "mfa_failed", "replayed TOTP code"));
  EXPECT_EQ(rows[7], row_for(erik, "mfa_failed", "invalid TOTP code"));
}

TEST_F(AuthSignIn, CodeOfTheNextStepIsAccepted) {
  add_mfa_user("fay", "right-password");
  EXPECT_NO_THROW(sign_in("fay", "right-password", code_at(clock_.now(), +1)));
}

TEST_F(AuthSignIn, LocalSessionRow) {
  const UserRow gus = authtest::add_user(pool(), "gus", "right-password");
  const records::AuthOutcome outcome = sign_in("gus", "right-password");
  EXPECT_EQ(outcome.token.size(), 64u);
  EXPECT_EQ(outcome.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(outcome.keep_session_on_close);
  db::Connection connection = pool().acquire();
  db::Statement row = connection.prepare(
      "SELECT user_id, username, role, created_at, expires_at, last_activity, idle_secs FROM sessions WHERE token = ?");
  row.bind_all(session_token_digest(outcome.token));
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column<std::string>(0), gus.id);
  EXPECT_EQ(row.column<std::string>(1), "gus");
  EXPECT_EQ(row.column<std::string>(2), "dentist");
  EXPECT_EQ(row.column<std::string>(3), clock_.text());
  EXPECT_EQ(row.column<std::string>(4), clock_.text(12h));
  EXPECT_EQ(row.column<std::string>(5), clock_.text());
  EXPECT_FALSE(row.column<std::optional<std::int64_t>>(6));
}

TEST_F(AuthSignIn, RemoteSessionsCarryTheEffectiveDuration) {
  const UserRow hana = authtest::add_user(pool(), "hana", "right-password");
  const struct {
    std::optional<std::int64_t> own_idle;
    std::optional<std::int64_t> own_keep;
    bool default_keep;
    std::int64_t idle_secs;
    std::string expires_at;
    bool keep;
  } cases[] = {
      {-1, 1, false, -1, "9999-12-31T23:59:59.999Z", true},
      {3600, std::nullopt, true, 3600, clock_.text(12h), true},
      {std::nullopt, 0, true, 900, clock_.text(12h), false},
  };
  for (const auto& c : cases) {
    {
      db::Connection connection = pool().acquire();
      connection.execute("UPDATE users SET session_idle_secs = ?, keep_session_on_close = ? WHERE id = ?",
                         c.own_idle, c.own_keep, hana.id);
    }
    const records::AuthOutcome outcome =
        sign_in("hana", "right-password", std::nullopt, SignInMode::remote_client(false, c.default_keep));
    EXPECT_EQ(outcome.keep_session_on_close, c.keep);
    db::Connection connection = pool().acquire();
    db::Statement row = connection.prepare("SELECT idle_secs, expires_at FROM sessions WHERE token = ?");
    row.bind_all(session_token_digest(outcome.token));
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column<std::int64_t>(0), c.idle_secs);
    EXPECT_EQ(row.column<std::string>(1), c.expires_at);
  }
}

TEST_F(AuthSignIn, HostRequiringTwoFactorRefusesAnUnenrolledAccountAfterThePassword) {
  const UserRow ivan = authtest::add_user(pool(), "ivan", "right-password");
  const SignInMode strict = SignInMode::remote_client(true, false);
  EXPECT_EQ(refusal("ivan", "wrong-password", std::nullopt, strict),
            AppError::authentication("Incorrect password"));
  EXPECT_EQ(refusal("ivan", "right-password", std::nullopt, strict),
            AppError::authentication("MFA enrollment is required for remote access. Enroll on the clinic host first."));
  EXPECT_EQ(audit_rows(pool()).back(),
            row_for(ivan, "access_denied",
                    "remote login denied: the account is not MFA-enrolled and this host requires MFA for remote access",
                    "system"));
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthSignIn, WithoutAUserNameTheOldestAccountSignsIn) {
  const UserRow newer = authtest::add_user(pool(), "newer", "right-password");
  const UserRow older = authtest::add_user(pool(), "older", "right-password");
  authtest::exec(pool(), "UPDATE users SET created_at = '2020-01-01T00:00:00.000Z' WHERE username = 'older'");
  EXPECT_EQ(sign_in(std::nullopt, "right-password").session.user_id, older.id);
  EXPECT_NE(older.id, newer.id);
}

TEST_F(AuthSignIn, SuccessRemovesExpiredSessions) {
  authtest::add_user(pool(), "jon", "right-password");
  const records::AuthOutcome first = sign_in("jon", "right-password");
  clock_.advance(12h);
  const records::AuthOutcome second = sign_in("jon", "right-password");
  db::Connection connection = pool().acquire();
  EXPECT_EQ(connection.query_one<std::string>("SELECT group_concat(token) FROM sessions"),
            session_token_digest(second.token));
}

TEST_F(AuthSignIn, MalformedStoredHashIsACryptoError) {
  const UserRow kim = authtest::add_user(pool(), "kim", "right-password");
  authtest::exec(pool(), "UPDATE users SET password_hash = 'not-a-hash' WHERE username = 'kim'");
  const AppError error = refusal("kim", "right-password");
  EXPECT_EQ(error.kind(), ErrorKind::CryptoError);
  EXPECT_TRUE(error.message().starts_with("Invalid password hash format: ")) << error.message();
  EXPECT_EQ(reload(pool(), kim.id).failed_login_attempts, 0);
}

}  // namespace
}  // namespace keldrin::auth
