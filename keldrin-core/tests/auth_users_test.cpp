#include "keldrin/core/auth/users.hpp"

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/result_row.hpp"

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

// The row of a select list, read by name.
db::ResultRow one_row(db::Connection& c, const std::string& sql) {
  db::Statement statement = c.prepare(sql);
  auto rows = db::read_result_rows(statement);
  EXPECT_EQ(rows.size(), 1u);
  return rows.at(0);
}

constexpr const char* kUserColumns =
    "'u1' AS id, 'ann' AS username, '$argon2id$h' AS password_hash, 'admin' AS role, "
    "'2024-01-01T00:00:00.000Z' AS created_at, '2024-01-02T00:00:00.000Z' AS updated_at";

TEST(UserRecordRow, ColumnsAreReadByNameWithNullsAndFlags) {
  testing::TempVault vault;
  db::Connection c = vault.pool()->acquire();
  struct Case {
    std::string tail;  // the lockout and two-factor columns, in any order
    bool mfa_enabled;
    std::optional<std::string> locked_until;
    std::optional<std::int64_t> mfa_last_step;
  };
  const std::vector<Case> cases = {
      {"3 AS failed_login_attempts, NULL AS locked_until, NULL AS mfa_secret, 0 AS "
       "mfa_enabled, NULL AS mfa_last_step",
       false, std::nullopt, std::nullopt},
      {"1 AS mfa_enabled, 77 AS mfa_last_step, 'S3CR' AS mfa_secret, 3 AS "
       "failed_login_attempts, '2030-01-01T00:00:00.000Z' AS locked_until, 'x' AS prev_mac",
       true, "2030-01-01T00:00:00.000Z", 77},
      {"2 AS mfa_enabled, NULL AS mfa_last_step, NULL AS mfa_secret, 3 AS "
       "failed_login_attempts, NULL AS locked_until",
       true, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tail);
    const UserRow user =
        read_user_record(one_row(c, std::string("SELECT ") + k.tail + ", " + kUserColumns));
    EXPECT_EQ(user.id, "u1");
    EXPECT_EQ(user.username, "ann");
    EXPECT_EQ(user.password_hash, "$argon2id$h");
    EXPECT_EQ(user.role, "admin");
    EXPECT_EQ(user.updated_at, "2024-01-02T00:00:00.000Z");
    EXPECT_EQ(user.failed_login_attempts, 3);
    EXPECT_EQ(user.mfa_enabled, k.mfa_enabled);
    EXPECT_EQ(user.locked_until, k.locked_until);
    EXPECT_EQ(user.mfa_last_step, k.mfa_last_step);
    EXPECT_EQ(user.mfa_secret.has_value(), k.mfa_enabled && k.mfa_last_step.has_value());
  }
  // A real row of the table reads through the account code's own queries.
  const UserRow created = create_user_account(*vault.pool(), "11111111-1111-4111-8111-111111111111",
                                              NewUser{"bea", "correct horse battery", "admin"});
  const auto found = get_user_by_id(c, created.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "bea");
  EXPECT_FALSE(found->mfa_enabled);
  EXPECT_EQ(found->mfa_last_step, std::nullopt);
}

TEST(UserRecordRow, TheFirstColumnThatDoesNotReadIsNamed) {
  testing::TempVault vault;
  db::Connection c = vault.pool()->acquire();
  const std::string full =
      ", 0 AS failed_login_attempts, NULL AS locked_until, NULL AS mfa_secret, 0 AS "
      "mfa_enabled";
  struct Case {
    std::string select;
    std::string column;
  };
  const std::vector<Case> cases = {
      // No mfa_last_step in the select list.
      {std::string("SELECT ") + kUserColumns + full, "mfa_last_step"},
      {"SELECT 'x' AS failed_login_attempts, 'u1' AS id, 'a' AS username, 'h' AS "
       "password_hash, 'r' AS role, 'c' AS created_at, 'u' AS updated_at",
       "failed_login_attempts"},
      {"SELECT 'u1' AS id, 5 AS username", "username"},
      {"SELECT 'u1' AS id, CAST(X'C3' AS TEXT) AS username", "username"},
      {std::string("SELECT ") + kUserColumns + full + ", 1.5 AS mfa_last_step", "mfa_last_step"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.select);
    try {
      read_user_record(one_row(c, k.select));
      ADD_FAILURE() << "read";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DatabaseError);
      EXPECT_NE(e.message().find("`" + k.column + "`"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace keldrin::auth
