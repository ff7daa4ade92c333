#include "keldrin/core/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit_test_helpers.hpp"
#include "auth/unknown_name_lockout.hpp"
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
  // As every program that signs users in does at start-up.
  void SetUp() override { prepare_sign_in(); }

  db::Pool& pool() { return *vault_.pool(); }

  records::AuthOutcome sign_in(std::optional<std::string> username, const std::string& password,
                               std::optional<std::string> code = std::nullopt,
                               SignInMode mode = SignInMode::local()) {
    return authenticate_user(pool(), username, password, code, mode, clock_.clock());
  }

  // The AppError of a refused sign-in.
  AppError refusal(std::optional<std::string> username, const std::string& password,
                   std::optional<std::string> code = std::nullopt,
                   SignInMode mode = SignInMode::local()) {
    try {
      sign_in(std::move(username), password, std::move(code), mode);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the sign-in succeeded";
    return AppError::validation("no refusal");
  }

  std::string code_at(util::UtcMillis t, std::int64_t step_offset = 0) {
    const auto step =
        static_cast<std::uint64_t>(t.time_since_epoch().count() / 1000 / 30 + step_offset);
    std::string text =
        std::to_string(totp_code_at_step(util::base32_decode(kSecret).value(), step));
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
    return {user.id,      user.username, std::move(action),   std::move(entity_type),
            std::nullopt, std::nullopt,  std::string(details)};
  }

  // The test clock, running `change` once at its first reading. Sign-in first reads the clock
  // right after the password hash, so the change lands while the sign-in is under way, as a
  // concurrent attempt or an administrator would make it.
  Clock clock_with_change(std::function<void()> change) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    return [this, fired, change = std::move(change)] {
      if (!fired->exchange(true)) change();
      return clock_.now();
    };
  }

  std::int64_t session_count() {
    return scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sessions");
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
  EXPECT_EQ(argon2_computation_count() - before, 1u)
      << "an unknown name must cost one Argon2 verification";

  EXPECT_EQ(reload(pool(), carol.id).failed_login_attempts, 0);
  const std::vector<AuditRow> rows = audit_rows(pool());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1],
            (AuditRow{std::nullopt, std::nullopt, "login_failed", "session", std::nullopt,
                      std::nullopt, "unknown username (value deliberately not recorded)"}));
}

TEST_F(AuthSignIn, TwoFactorAccountAsksForItsCodeOnlyAfterTheRightPassword) {
  const UserRow dora = add_mfa_user("dora", "right-password");

  // A wrong password is an ordinary failure: counted, audited, no hint of two-factor.
  const std::uint64_t before = argon2_computation_count();
  EXPECT_EQ(refusal("dora", "wrong-password"), AppError::authentication("Incorrect password"));
  EXPECT_EQ(argon2_computation_count() - before, 1u);
  EXPECT_EQ(reload(pool(), dora.id).failed_login_attempts, 1);

  for (const std::optional<std::string>& code :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EXPECT_EQ(refusal("dora", "right-password", code),
              AppError::mfa_required("Two-factor authentication code required"));
  }
  EXPECT_EQ(reload(pool(), dora.id).failed_login_attempts, 1);
  EXPECT_EQ(audit_rows(pool()).size(), 1u);

  const records::AuthOutcome outcome = sign_in("dora", "right-password", code_at(clock_.now()));
  EXPECT_EQ(outcome.session.user_id, dora.id);
  EXPECT_EQ(reload(pool(), dora.id).mfa_last_step,
            clock_.now().time_since_epoch().count() / 30'000);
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
  EXPECT_EQ(rows[0], (AuditRow{erik.id, "erik", "login", "session", std::nullopt, std::nullopt,
                               std::nullopt}));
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
      "SELECT user_id, username, role, created_at, expires_at, last_activity, idle_secs FROM "
      "sessions WHERE token = ?");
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
      connection.execute(
          "UPDATE users SET session_idle_secs = ?, keep_session_on_close = ? WHERE id = ?",
          c.own_idle, c.own_keep, hana.id);
    }
    const records::AuthOutcome outcome = sign_in("hana", "right-password", std::nullopt,
                                                 SignInMode::remote_client(false, c.default_keep));
    EXPECT_EQ(outcome.keep_session_on_close, c.keep);
    db::Connection connection = pool().acquire();
    db::Statement row =
        connection.prepare("SELECT idle_secs, expires_at FROM sessions WHERE token = ?");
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
            AppError::authentication(
                "MFA enrollment is required for remote access. Enroll on the clinic host first."));
  EXPECT_EQ(audit_rows(pool()).back(),
            row_for(ivan, "access_denied",
                    "remote login denied: the account is not MFA-enrolled and this host requires "
                    "MFA for remote access",
                    "system"));
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthSignIn, WithoutAUserNameTheOldestAccountSignsIn) {
  const UserRow newer = authtest::add_user(pool(), "newer", "right-password");
  const UserRow older = authtest::add_user(pool(), "older", "right-password");
  authtest::exec(
      pool(), "UPDATE users SET created_at = '2020-01-01T00:00:00.000Z' WHERE username = 'older'");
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

TEST_F(AuthSignIn, ConcurrentAttemptsTestAtMostFivePasswordsAndALockHoldsAgainstTheRightOne) {
  const UserRow lena = authtest::add_user(pool(), "lena", "right-password");
  constexpr int kAttempts = 12;
  std::vector<std::string> answers(kAttempts);
  std::latch start(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        (void)authenticate_user(pool(), std::string("lena"),
                                i == 0 ? "right-password" : "wrong-password", std::nullopt,
                                SignInMode::local(), clock_.clock());
        answers[i] = "signed in";
      } catch (const AppError& e) {
        answers[i] = e.message();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  int incorrect = 0;
  int locked = 0;
  for (int i = 1; i < kAttempts; ++i) {
    if (answers[i] == kIncorrectPasswordMessage) ++incorrect;
    if (answers[i] == kAccountLockedMessage) ++locked;
  }
  EXPECT_LE(incorrect, kLockoutThreshold)
      << "more wrong passwords were tested than the lockout allows";
  EXPECT_EQ(incorrect + locked, kAttempts - 1);
  EXPECT_TRUE(answers[0] == "signed in" || answers[0] == kAccountLockedMessage) << answers[0];

  // Five failures counted, one lock set, and a success that ran meanwhile did not lift it.
  const UserRow after = reload(pool(), lena.id);
  EXPECT_TRUE(account_is_locked(after.locked_until, clock_.clock()));
  EXPECT_EQ(after.failed_login_attempts, 0);
  int now_locked = 0;
  for (const AuditRow& row : audit_rows(pool())) now_locked += row.details == kNowLockedDetails;
  EXPECT_EQ(now_locked, 1);
  EXPECT_EQ(session_count(), answers[0] == "signed in" ? 1 : 0);
}

TEST_F(AuthSignIn, ALockSetWhileThePasswordIsHashedHolds) {
  const struct {
    const char* name;
    bool two_factor;
    const char* password;
    const char* action;
    const char* details;
  } cases[] = {
      {"right password", false, "right-password", "login_locked", "login attempt while locked"},
      {"wrong password", false, "wrong-password", "login_failed", "failed login while locked"},
      {"right password and code", true, "right-password", "login_locked",
       "login attempt while locked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "mona" + std::to_string(n++);
    const UserRow mona = c.two_factor ? add_mfa_user(name, "right-password")
                                      : authtest::add_user(pool(), name, "right-password");
    authtest::exec(pool(),
                   "UPDATE users SET failed_login_attempts = 2 WHERE id = '" + mona.id + "'");
    const std::string lock_end = clock_.text(600s);
    const Clock clock = clock_with_change([&] {
      authtest::exec(pool(), "UPDATE users SET failed_login_attempts = 0, locked_until = '" +
                                 lock_end + "' WHERE id = '" + mona.id + "'");
    });
    std::optional<std::string> code;
    if (c.two_factor) code = code_at(clock_.now());
    try {
      (void)authenticate_user(pool(), name, c.password, code, SignInMode::local(), clock);
      ADD_FAILURE() << "signed in through a lock";
    } catch (const AppError& e) {
      EXPECT_EQ(e, AppError::authentication(std::string(kAccountLockedMessage)));
    }
    const UserRow after = reload(pool(), mona.id);
    EXPECT_EQ(after.locked_until, lock_end) << "the lock was lifted or extended";
    EXPECT_EQ(after.failed_login_attempts, 0) << "counted while locked";
    EXPECT_EQ(after.mfa_last_step, std::nullopt) << "a code was used up while locked";
    EXPECT_EQ(audit_rows(pool()).back(), row_for(mona, c.action, c.details));
  }
  EXPECT_EQ(session_count(), 0);
}

TEST_F(AuthSignIn, SuccessClearsOnlyTheFailuresItSaw) {
  const UserRow nils = authtest::add_user(pool(), "nils", "right-password");
  authtest::exec(pool(), "UPDATE users SET failed_login_attempts = 2 WHERE id = '" + nils.id + "'");
  // A wrong password from elsewhere is counted while this sign-in hashes.
  const Clock clock = clock_with_change([&] {
    db::Connection connection = pool().acquire();
    EXPECT_EQ(count_failed_login(connection, nils.id, clock_.clock()), FailedLoginCount::Counted);
  });
  (void)authenticate_user(pool(), std::string("nils"), "right-password", std::nullopt,
                          SignInMode::local(), clock);
  EXPECT_EQ(reload(pool(), nils.id).failed_login_attempts, 1);
  EXPECT_EQ(session_count(), 1);
}

TEST_F(AuthSignIn, UnknownNamesLockLikeAccountsSoTheLockMessageRevealsNothing) {
  authtest::add_user(pool(), "olaf", "right-password");
  // The same sequence of attempts on a real name and on names that match no account.
  const auto answers_for = [&](const std::string& first, const std::string& later) {
    std::vector<std::string> answers;
    for (int i = 0; i < 7; ++i) {
      if (i == 6) clock_.advance(900s);
      try {
        sign_in(i < 3 ? first : later, "wrong-password");
        answers.emplace_back("signed in");
      } catch (const AppError& e) {
        answers.push_back(e.message());
      }
    }
    clock_.advance(-900s);
    return answers;
  };
  const std::string incorrect(kIncorrectPasswordMessage);
  const std::string locked(kAccountLockedMessage);
  const std::vector<std::string> expected = {incorrect, incorrect, incorrect, incorrect,
                                             incorrect, locked,    incorrect};
  EXPECT_EQ(answers_for("olaf", "OLAF"), expected);
  // Folded like account names: the lock of "ghost-olaf" is the lock of "Ghost-Olaf".
  EXPECT_EQ(answers_for("ghost-olaf", "Ghost-Olaf"), expected);

  // Nothing about the unknown name is stored; the audit rows never carry it.
  int unknown_rows = 0;
  for (const AuditRow& row : audit_rows(pool())) {
    if (row.user_id) continue;
    ++unknown_rows;
    EXPECT_EQ(row, (AuditRow{std::nullopt, std::nullopt, "login_failed", "session", std::nullopt,
                             std::nullopt, std::string(kUnknownUserDetails)}));
  }
  EXPECT_EQ(unknown_rows, 7);
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM users"), 1);
}

TEST(AuthUnknownNameLockout, TableIsBoundedAndKeepsRunningLocks) {
  using Lockout = detail::UnknownNameLockout;
  const util::UtcMillis t0 = authtest::TestClock().now();
  Lockout table(3);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(table.record_failure("locked-name", t0), Lockout::Outcome::Counted);
  EXPECT_EQ(table.record_failure("LOCKED-NAME", t0), Lockout::Outcome::NowLocked);
  // Many other names come and go; the running lock stays, the table never grows past 3.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(table.record_failure("spray-" + std::to_string(i), t0), Lockout::Outcome::Counted);
    EXPECT_LE(table.size(), 3u);
  }
  EXPECT_EQ(table.record_failure("locked-name", t0 + std::chrono::seconds(899)),
            Lockout::Outcome::Locked);
  EXPECT_EQ(table.record_failure("locked-name", t0 + std::chrono::seconds(900)),
            Lockout::Outcome::Counted);

  // When every entry holds a running lock, the least recently used one gives way.
  Lockout full(2);
  for (const std::string name : {"a", "b"}) {
    for (int i = 0; i < 5; ++i) (void)full.record_failure(name, t0);
  }
  EXPECT_EQ(full.record_failure("a", t0), Lockout::Outcome::Locked);
  EXPECT_EQ(full.record_failure("c", t0), Lockout::Outcome::Counted);
  EXPECT_EQ(full.size(), 2u);
  EXPECT_EQ(full.record_failure("a", t0), Lockout::Outcome::Locked);
  EXPECT_EQ(full.record_failure("b", t0), Lockout::Outcome::Counted)
      << "b was the least recently used";
}

TEST(AuthSignInStart, TheStandInHashIsBuiltAtStartNotByTheFirstUnknownName) {
  // Each case in a fresh process: the stand-in is made once per process.
  testing::TempVault vault;
  authtest::add_user(*vault.pool(), "pia", "right-password");
  const auto attempt = [&](const std::string& name) {
    try {
      (void)authenticate_user(*vault.pool(), name, "wrong-password", std::nullopt,
                              SignInMode::local());
    } catch (const AppError&) {
    }
  };
  const auto cost = [&](const std::string& name) {
    const std::uint64_t before = argon2_computation_count();
    attempt(name);
    return argon2_computation_count() - before;
  };
  // Prepared at start: an unknown name and a real one cost one Argon2 computation each, from
  // the first attempt on.
  EXPECT_EQ(audittest::run_in_child([&] {
              prepare_sign_in();
              audittest::require(cost("nobody-here") == 1,
                                 "first unknown name cost more than one hash");
              audittest::require(cost("pia") == 1, "a real name cost more than one hash");
            }),
            "");
  // Not prepared: the first attempt pays for the stand-in whatever its name.
  EXPECT_EQ(audittest::run_in_child([&] {
              audittest::require(cost("pia") == 2, "the first attempt did not build the stand-in");
              audittest::require(cost("nobody-here") == 1,
                                 "an unknown name cost more than one hash");
            }),
            "");
}

TEST_F(AuthSignIn, RemoteSignInRefusesAnAccountChangedWhileItRan) {
  const struct {
    const char* name;
    std::function<void(db::Pool&, const UserRow&)> change;
  } cases[] = {
      {"password reset",
       [](db::Pool& pool, const UserRow& user) {
         set_user_password(pool, user.id, "another-password", reload(pool, user.id).updated_at);
       }},
      {"role changed",
       [](db::Pool& pool, const UserRow& user) {
         set_user_role(pool, user.id, "admin", reload(pool, user.id).updated_at,
                       /*end_sessions=*/false);
       }},
      {"second factor turned on",
       [](db::Pool& pool, const UserRow& user) {
         db::Connection connection = pool.acquire();
         EXPECT_TRUE(set_mfa_secret(connection, user.id, kSecret));
         EXPECT_TRUE(enable_mfa(connection, user.id));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "remote" + std::to_string(n++);
    const UserRow user = authtest::add_user(pool(), name, "right-password");
    const Clock clock = clock_with_change([&] { c.change(pool(), user); });
    try {
      (void)authenticate_user(pool(), name, "right-password", std::nullopt,
                              SignInMode::remote_client(false, false), clock);
      ADD_FAILURE() << "signed in with the values from before the change";
    } catch (const AppError& e) {
      EXPECT_EQ(e, AppError::authentication(std::string(kAccountChangedDuringSignInMessage)));
    }
    EXPECT_EQ(scalar<std::int64_t>(
                  pool(), "SELECT COUNT(*) FROM sessions WHERE user_id = '" + user.id + "'"),
              0);
  }
  // Unchanged, the same remote sign-in goes through.
  authtest::add_user(pool(), "steady", "right-password");
  EXPECT_NO_THROW(
      sign_in("steady", "right-password", std::nullopt, SignInMode::remote_client(false, false)));
}

}  // namespace
}  // namespace keldrin::auth
