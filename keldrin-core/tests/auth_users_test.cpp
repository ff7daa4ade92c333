#include "keldrin/core/auth/users.hpp"

#include <gtest/gtest.h>

#include <string>

#include "auth_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/password.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/records/accounts.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using authtest::reload;
using authtest::scalar;
using namespace std::chrono_literals;

class AuthUsers : public ::testing::Test {
 protected:
  db::Pool& pool() { return *vault_.pool(); }

  AppError create_error(const std::string& id, const NewUser& user) {
    try {
      create_user_account(pool(), id, user);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "created " << user.username;
    return AppError::validation("created");
  }

  void add_session(const UserRow& user) {
    db::Connection connection = pool().acquire();
    create_session(connection, {session_token_digest(new_session_token()), user.id, user.username,
                                user.role, clock_.now(), std::nullopt});
  }

  std::int64_t sessions_of(const UserRow& user) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE user_id = ?",
                                              user.id);
  }

  testing::TempVault vault_;
  authtest::TestClock clock_;
};

TEST_F(AuthUsers, CreationRules) {
  const UserRow first =
      create_user_account(pool(), util::new_uuid_v4(), {"  Maria Lopez \t", "pässwörd", "dentist"});
  EXPECT_EQ(first.username, "Maria Lopez");
  EXPECT_TRUE(verify_password("pässwörd", first.password_hash));
  EXPECT_EQ(first.failed_login_attempts, 0);
  EXPECT_FALSE(first.mfa_enabled);

  const struct {
    std::string id;
    NewUser user;
    AppError expected;
  } cases[] = {
      {"not-a-uuid",
       {"someone", "long-enough", "dentist"},
       AppError::validation("Invalid user id")},
      {util::new_uuid_v4(),
       {" \t ", "long-enough", "dentist"},
       AppError::validation("Username cannot be empty")},
      {util::new_uuid_v4(),
       {" SYSTEM ", "long-enough", "dentist"},
       AppError::validation(
           "This username is reserved for Keldrin's own automatic activity \u2014 choose another")},
      {util::new_uuid_v4(),
       {"Template-Sync", "long-enough", "dentist"},
       AppError::validation(
           "This username is reserved for Keldrin's own automatic activity \u2014 choose another")},
      {util::new_uuid_v4(),
       {"someone", "seven77", "dentist"},
       AppError::validation("Password must be at least 8 characters")},
      {util::new_uuid_v4(),
       {"someone", "long-enough", "janitor"},
       AppError::validation("Invalid role: janitor")},
      {util::new_uuid_v4(),
       {"MARIA LOPEZ", "long-enough", "dentist"},
       AppError::validation("Username already exists")},
  };
  for (const auto& c : cases) EXPECT_EQ(create_error(c.id, c.user), c.expected) << c.user.username;
  // Eight accented letters are eight characters; a name merely containing a reserved one is fine.
  EXPECT_NO_THROW(
      create_user_account(pool(), util::new_uuid_v4(), {"systemadmin", "éééééééé", "admin"}));
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM users"), 2);
}

TEST_F(AuthUsers, AccountWithOwnSessionSettingsIsCreatedWhole) {
  records::SessionSettings settings;
  settings.duration = records::SessionDuration::FourHours;
  settings.keep_session_on_close = true;
  const UserRow user =
      create_user_with_session_settings(pool(), {"nora", "long-enough", "dentist"}, settings);
  db::Connection connection = pool().acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT session_idle_secs FROM users WHERE id = ?",
                                               user.id),
            14400);
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT keep_session_on_close FROM users WHERE id = ?", user.id),
            1);
  EXPECT_THROW(
      create_user_with_session_settings(pool(), {"nora", "long-enough", "dentist"}, settings),
      AppError);
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(AuthUsers, LastAdministratorCannotBeDemotedOrDeleted) {
  const UserRow a = authtest::add_user(pool(), "admin-a", "long-enough", "admin");
  const UserRow b = authtest::add_user(pool(), "admin-b", "long-enough", "admin");
  set_user_role(pool(), a.id, "admin", reload(pool(), a.id).updated_at,
                true);  // admin again: allowed
  set_user_role(pool(), a.id, "dentist", reload(pool(), a.id).updated_at, true);
  try {
    set_user_role(pool(), b.id, "dentist", reload(pool(), b.id).updated_at, true);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e, AppError::validation("Cannot remove the last administrator account."));
  }
  try {
    delete_user_account(pool(), b.id, std::nullopt);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e, AppError::validation("Cannot delete the last administrator account."));
  }
  EXPECT_EQ(reload(pool(), b.id).role, "admin");
}

TEST_F(AuthUsers, GuardedChangesTellAStaleViewFromADeletedAccount) {
  const UserRow user = authtest::add_user(pool(), "olga", "long-enough");
  const UserRow other = authtest::add_user(pool(), "Pavel", "long-enough");
  const std::string stale = "2000-01-01T00:00:00.000Z";
  const AppError conflict = AppError::conflict(
      "This user account was modified by another session. Please reload and try again.");
  const AppError not_found = AppError::not_found("User not found");
  const auto error_of = [](auto&& action) {
    try {
      action();
    } catch (const AppError& e) {
      return e;
    }
    return AppError::validation("no error");
  };
  EXPECT_EQ(error_of([&] { set_user_role(pool(), user.id, "front_office", stale, true); }),
            conflict);
  EXPECT_EQ(error_of([&] { set_user_password(pool(), user.id, "new-password", stale); }), conflict);
  EXPECT_EQ(error_of([&] { delete_user_account(pool(), user.id, stale); }), conflict);
  EXPECT_EQ(error_of([&] { rename_user_account(pool(), user.id, "someone-else", "olga2"); }),
            conflict);
  EXPECT_EQ(error_of([&] { rename_user_account(pool(), user.id, "olga", "PAVEL"); }),
            AppError::validation("Username already exists"));
  EXPECT_EQ(error_of([&] { delete_user_account(pool(), util::new_uuid_v4(), std::nullopt); }),
            not_found);
  EXPECT_EQ(
      error_of([&] { set_user_password(pool(), util::new_uuid_v4(), "new-password", stale); }),
      not_found);
  EXPECT_EQ(reload(pool(), user.id).updated_at, user.updated_at);

  // A change of letter case of one's own name passes and follows into the sessions.
  add_session(user);
  rename_user_account(pool(), user.id, "olga", "OLGA");
  EXPECT_EQ(reload(pool(), user.id).username, "OLGA");
  EXPECT_EQ(scalar<std::string>(pool(), "SELECT username FROM sessions"), "OLGA");
  EXPECT_NE(other.id, user.id);
}

TEST_F(AuthUsers, PasswordResetLiftsTheLockAndEndsSessions) {
  const UserRow user = authtest::add_user(pool(), "quinn", "long-enough");
  add_session(user);
  add_session(user);
  {
    db::Connection connection = pool().acquire();
    for (int i = 0; i < 4; ++i)
      EXPECT_FALSE(record_failed_login(connection, user.id, clock_.clock()));
    EXPECT_EQ(reload(pool(), user.id).failed_login_attempts, 4);
    EXPECT_EQ(record_failed_login(connection, user.id, clock_.clock()), clock_.text(900s));
    EXPECT_TRUE(account_is_locked(reload(pool(), user.id).locked_until, clock_.clock()));
    clock_.advance(900s);
    EXPECT_FALSE(account_is_locked(reload(pool(), user.id).locked_until, clock_.clock()));
    clock_.advance(-900s);
    EXPECT_THROW(record_failed_login(connection, util::new_uuid_v4(), clock_.clock()), AppError);
  }
  set_user_password(pool(), user.id, "brand-new-password", reload(pool(), user.id).updated_at);
  const UserRow after = reload(pool(), user.id);
  EXPECT_EQ(after.failed_login_attempts, 0);
  EXPECT_FALSE(after.locked_until);
  EXPECT_TRUE(verify_password("brand-new-password", after.password_hash));
  EXPECT_EQ(sessions_of(user), 0);
}

TEST_F(AuthUsers, TotpStepsAreConsumedOnceAndInOrder) {
  const UserRow user = authtest::add_user(pool(), "rosa", "long-enough");
  db::Connection connection = pool().acquire();
  EXPECT_FALSE(enable_mfa(connection, user.id)) << "no secret stored yet";
  EXPECT_TRUE(set_mfa_secret(connection, user.id, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
  EXPECT_TRUE(enable_mfa(connection, user.id));
  const struct {
    std::uint64_t step;
    bool consumed;
  } steps[] = {{100, true}, {100, false}, {99, false}, {101, true}};
  for (const auto& s : steps)
    EXPECT_EQ(consume_totp_step(connection, user.id, s.step), s.consumed) << s.step;

  add_session(user);
  disable_mfa(pool(), user.id);
  const UserRow after = reload(pool(), user.id);
  EXPECT_FALSE(after.mfa_secret);
  EXPECT_FALSE(after.mfa_enabled);
  EXPECT_FALSE(after.mfa_last_step);
  EXPECT_EQ(sessions_of(user), 0);
  EXPECT_THROW(disable_mfa(pool(), util::new_uuid_v4()), AppError);
}

TEST_F(AuthUsers, DeletingAnAccountRemovesItsSessions) {
  const UserRow user = authtest::add_user(pool(), "sven", "long-enough");
  add_session(user);
  delete_user_account(pool(), user.id, reload(pool(), user.id).updated_at);
  EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace keldrin::auth
