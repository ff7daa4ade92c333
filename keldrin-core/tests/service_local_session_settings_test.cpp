// Session settings through the local service on a real encrypted vault: each change at the
// account, role or clinic level closes the sessions of exactly the accounts whose effective
// duration or keep-on-close it alters, and a refused change closes none.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auth_test_helpers.hpp"
#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

using records::SessionDuration;
using records::SessionSettings;
using records::SessionSettingsLevel;
using testing::outcome;

class LocalSessionSettings : public ::testing::Test {
 protected:
  LocalService& service() { return vault_.service(); }
  db::Pool& pool() { return vault_.service().pool(); }

  // Every account starts each step with two open sessions.
  void open_two_sessions_each() {
    db::Connection connection = pool().acquire();
    connection.execute("DELETE FROM sessions");
    for (const auto& user : {ann_, ben_, cleo_}) {
      for (int i = 0; i < 2; ++i) {
        auth::create_session(connection,
                             {auth::session_token_digest(auth::new_session_token()), user.id,
                              user.username, user.role, vault_.clock().now(), 900});
      }
    }
  }
  // The accounts left without a session.
  std::set<std::string> closed() {
    std::set<std::string> names;
    db::Connection connection = pool().acquire();
    for (const auto& user : {ann_, ben_, cleo_}) {
      if (connection.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE user_id = ?",
                                             user.id) == 0) {
        names.insert(user.username);
      }
    }
    return names;
  }
  std::string user_stamp(const auth::UserRow& user) {
    return authtest::reload(pool(), user.id).updated_at;
  }
  std::string role_stamp(const std::string& role) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::string>("SELECT updated_at FROM roles WHERE id = ?", role);
  }

  testing::ServiceVault vault_;
  // ann and ben are dentists, ben with a duration of his own; cleo works at the front office.
  auth::UserRow ann_ = authtest::add_user(pool(), "ann", "long-enough", "dentist");
  auth::UserRow ben_ = authtest::add_user(pool(), "ben", "long-enough", "dentist");
  auth::UserRow cleo_ = authtest::add_user(pool(), "cleo", "long-enough", "front_office");
};

TEST_F(LocalSessionSettings, ChangesCloseExactlyTheAffectedAccountsSessions) {
  service().set_user_session_settings(ben_.id, {SessionDuration::EightHours, std::nullopt},
                                      user_stamp(ben_));
  struct Step {
    const char* what;
    std::function<records::SessionSettingsChange()> change;
    std::uint64_t accounts;
    std::set<std::string> closed;
  };
  const std::vector<Step> steps{
      {"the role's duration reaches only the dentist who inherits it",
       [&] {
         return service().set_role_session_settings(
             "dentist", {SessionDuration::OneHour, std::nullopt}, role_stamp("dentist"));
       },
       1,
       {"ann"}},
      {"an account taking over the value it already inherits keeps its sessions",
       [&] {
         return service().set_user_session_settings(
             ann_.id, {SessionDuration::OneHour, std::nullopt}, user_stamp(ann_));
       },
       0,
       {}},
      {"a role duration no account inherits closes nothing",
       [&] {
         return service().set_role_session_settings(
             "dentist", {SessionDuration::EightHours, std::nullopt}, role_stamp("dentist"));
       },
       0,
       {}},
      {"the general keep-on-close reaches everyone who inherits it",
       [&] {
         return service().set_general_session_settings({SessionDuration::FifteenMinutes, true});
       },
       3,
       {"ann", "ben", "cleo"}},
      {"the general duration reaches only the account without a level of its own",
       [&] {
         return service().set_general_session_settings({SessionDuration::FourHours, true});
       },
       1,
       {"cleo"}},
      {"a role without accounts is written and closes nothing",
       [&] {
         return service().set_role_session_settings("dental_assistant", {std::nullopt, false},
                                                    role_stamp("dental_assistant"));
       },
       0,
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    open_two_sessions_each();
    const records::SessionSettingsChange change = step.change();
    EXPECT_EQ(change.accounts_concerned, step.accounts);
    EXPECT_EQ(change.sessions_closed, 2 * step.closed.size());
    EXPECT_EQ(closed(), step.closed);
  }

  const auto ann = service().refresh_session_settings(ann_.id).value();
  EXPECT_EQ(ann.duration, SessionDuration::OneHour);
  EXPECT_EQ(ann.duration_source, SessionSettingsLevel::Account);
  EXPECT_TRUE(ann.keep_session_on_close);
  EXPECT_EQ(ann.keep_session_on_close_source, SessionSettingsLevel::General);
  EXPECT_EQ(service().get_general_session_settings(),
            (records::GeneralSessionSettings{SessionDuration::FourHours, true}));
  EXPECT_FALSE(service().refresh_session_settings("no-such-account"));
}

TEST_F(LocalSessionSettings, RefusedChangesWriteNothingAndCloseNothing) {
  open_two_sessions_each();
  const std::string stamp = user_stamp(ann_);
  // Same instant to the second, another millisecond: a different view of the account.
  std::string stale = stamp;
  stale[stale.size() - 2] = stale[stale.size() - 2] == '9' ? '8' : '9';
  const SessionSettings eight{SessionDuration::EightHours, true};
  EXPECT_EQ(outcome([&] { service().set_user_session_settings(ann_.id, eight, stale); }),
            "Conflict: This account was changed by someone else; reload and try again.");
  EXPECT_EQ(outcome([&] { service().set_role_session_settings("dentist", eight, stale); }),
            "Conflict: This role was changed by someone else; reload and try again.");
  EXPECT_EQ(outcome([&] { service().set_user_session_settings("gone", eight, stamp); }),
            "NotFound: User not found");
  EXPECT_EQ(outcome([&] { service().set_role_session_settings("gone", eight, stamp); }),
            "NotFound: Role not found");
  EXPECT_EQ(closed(), std::set<std::string>{});
  EXPECT_EQ(user_stamp(ann_), stamp);
  EXPECT_EQ(service().refresh_session_settings(ann_.id)->duration, SessionDuration::FifteenMinutes);
}

TEST_F(LocalSessionSettings, StoredGeneralTextsReadLeniently) {
  struct Case {
    const char* duration;
    const char* keep;
    records::GeneralSessionSettings expected;
  };
  const std::vector<Case> cases{
      {" 3600 ", "1", {SessionDuration::OneHour, true}},
      {"3600s", "true", {SessionDuration::FifteenMinutes, false}},
      {"-1", "0", {SessionDuration::UntilHostStops, false}},
      {"+28800", "1 ", {SessionDuration::EightHours, false}},
      {"-", "1", {SessionDuration::FifteenMinutes, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    db::Connection connection = pool().acquire();
    connection.execute(
        "INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, '') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        std::string(auth::kGeneralDurationKey), std::string(c.duration));
    connection.execute(
        "INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, '') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        std::string(auth::kGeneralKeepOnCloseKey), std::string(c.keep));
    EXPECT_EQ(service().get_general_session_settings(), c.expected);
  }
}

}  // namespace
}  // namespace keldrin::service
