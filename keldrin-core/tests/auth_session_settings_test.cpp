#include "keldrin/core/auth/session_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "auth_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/util/record.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using authtest::reload;
using records::SessionDuration;
using records::SessionSettings;
using records::SessionSettingsLevel;

class AuthSessionSettings : public ::testing::Test {
 protected:
  db::Pool& pool() { return *vault_.pool(); }

  void add_sessions(const UserRow& user, int count) {
    db::Connection connection = pool().acquire();
    for (int i = 0; i < count; ++i) {
      create_session(connection, {session_token_digest(new_session_token()), user.id, user.username,
                                  user.role, clock_.now(), 900});
    }
  }
  std::int64_t sessions_of(const UserRow& user) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE user_id = ?",
                                              user.id);
  }
  std::string role_updated_at(const std::string& role) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::string>("SELECT updated_at FROM roles WHERE id = ?", role);
  }

  testing::TempVault vault_;
  authtest::TestClock clock_;
};

TEST_F(AuthSessionSettings, GeneralLevelReadsLeniently) {
  const struct {
    std::optional<std::string> duration;
    std::optional<std::string> keep;
    bool default_keep;
    SessionDuration expected_duration;
    bool expected_keep;
  } cases[] = {
      {" 3600 \n", "1", false, SessionDuration::OneHour, true},
      {"+28800", "0", true, SessionDuration::EightHours, false},
      {"-1", "true", true, SessionDuration::UntilHostStops, false},
      {"abc", std::nullopt, true, SessionDuration::FifteenMinutes, true},
      {"60", std::nullopt, false, SessionDuration::FifteenMinutes, false},
      {std::nullopt, " 1", false, SessionDuration::FifteenMinutes, false},
  };
  for (const auto& c : cases) {
    {
      db::Connection connection = pool().acquire();
      connection.execute("DELETE FROM app_config WHERE key IN (?, ?)", kGeneralDurationKey,
                         kGeneralKeepOnCloseKey);
      if (c.duration) {
        connection.execute("INSERT INTO app_config (key, value) VALUES (?, ?)", kGeneralDurationKey,
                           *c.duration);
      }
      if (c.keep)
        connection.execute("INSERT INTO app_config (key, value) VALUES (?, ?)",
                           kGeneralKeepOnCloseKey, *c.keep);
    }
    const records::GeneralSessionSettings general =
        read_general_session_settings(pool(), c.default_keep);
    EXPECT_EQ(general.duration, c.expected_duration) << c.duration.value_or("<absent>");
    EXPECT_EQ(general.keep_session_on_close, c.expected_keep) << c.keep.value_or("<absent>");
  }
}

TEST_F(AuthSessionSettings, EachPropertyResolvesOnItsOwn) {
  const records::GeneralSessionSettings general{SessionDuration::FourHours, true};
  const SessionSettings none;
  const SessionSettings role_duration{SessionDuration::OneHour, std::nullopt};
  const SessionSettings account_keep{std::nullopt, false};
  const SessionSettings account_both{SessionDuration::UntilHostStops, false};

  auto e = resolve(account_keep, role_duration, general);
  EXPECT_EQ(e.duration, SessionDuration::OneHour);
  EXPECT_EQ(e.duration_source, SessionSettingsLevel::Role);
  EXPECT_FALSE(e.keep_session_on_close);
  EXPECT_EQ(e.keep_session_on_close_source, SessionSettingsLevel::Account);
  EXPECT_EQ(e.account_settings, account_keep);

  e = resolve(none, std::nullopt, general);
  EXPECT_EQ(e.duration_source, SessionSettingsLevel::General);
  EXPECT_TRUE(e.keep_session_on_close);
  EXPECT_EQ(resolve(account_both, role_duration, general).duration,
            SessionDuration::UntilHostStops);
  EXPECT_EQ(resolve_for_role(role_duration, general).keep_session_on_close_source,
            SessionSettingsLevel::General);

  EXPECT_EQ(json::to_json_text(e),
            R"({"duration":"fourHours","durationSource":"general","keepSessionOnClose":true,)"
            R"("keepSessionOnCloseSource":"general"})");
  EXPECT_EQ(json::to_json_text(account_keep), R"({"duration":null,"keepSessionOnClose":false})");
}

TEST_F(AuthSessionSettings, ChangesCloseOnlyTheSessionsWhoseEffectiveValuesChange) {
  const UserRow inherits = authtest::add_user(pool(), "tara", "long-enough", "dentist");
  const UserRow own = authtest::add_user(pool(), "uwe", "long-enough", "dentist");
  const UserRow elsewhere = authtest::add_user(pool(), "vera", "long-enough", "front_office");
  add_sessions(inherits, 3);
  add_sessions(own, 1);
  add_sessions(elsewhere, 1);
  set_user_session_settings(pool(), own.id, reload(pool(), own.id).updated_at,
                            {SessionDuration::OneHour, std::nullopt});
  ASSERT_EQ(sessions_of(own), 0);
  add_sessions(own, 1);

  // The role's duration reaches the dentist without a value of its own: 1 account, 3 rows.
  records::SessionSettingsChange change = set_role_session_settings(
      pool(), "dentist", role_updated_at("dentist"), {SessionDuration::OneHour, std::nullopt});
  EXPECT_EQ(change.accounts_concerned, 1u);
  EXPECT_EQ(change.sessions_closed, 3u);
  EXPECT_EQ(sessions_of(inherits), 0);
  EXPECT_EQ(sessions_of(own), 1);
  EXPECT_EQ(sessions_of(elsewhere), 1);

  // Taking over the value already inherited closes nothing but is still a change of its own.
  add_sessions(inherits, 1);
  change = set_user_session_settings(pool(), inherits.id, reload(pool(), inherits.id).updated_at,
                                     {SessionDuration::OneHour, std::nullopt});
  EXPECT_EQ(change.accounts_concerned, 0u);
  EXPECT_EQ(describe_session_settings_change(change),
            "changed the sign-in settings of a user account: duration without activity: not set -> "
            "1 hour; "
            "0 account(s) concerned, 0 session(s) closed");

  // Keep-on-close at the general level reaches every account that inherits it.
  change = set_general_session_settings(pool(), {SessionDuration::FifteenMinutes, true});
  EXPECT_EQ(change.accounts_concerned, 3u);
  EXPECT_EQ(change.sessions_closed, 3u);
  EXPECT_EQ(
      describe_session_settings_change(change),
      "changed the general sign-in settings: stays signed in when the app is closed: no -> yes; "
      "3 account(s) concerned, 3 session(s) closed");
  const auto effective = effective_session_settings_of_user(pool(), elsewhere.id, false).value();
  EXPECT_EQ(effective.duration, SessionDuration::FifteenMinutes);
  EXPECT_TRUE(effective.keep_session_on_close);
  EXPECT_FALSE(effective_session_settings_of_user(pool(), "no-such-user", false));
}

TEST_F(AuthSessionSettings, StaleViewsChangeNothing) {
  const UserRow user = authtest::add_user(pool(), "wim", "long-enough");
  add_sessions(user, 2);
  const auto error_of = [](auto&& action) {
    try {
      action();
    } catch (const AppError& e) {
      return e;
    }
    return AppError::validation("no error");
  };
  const SessionSettings eight{SessionDuration::EightHours, true};
  EXPECT_EQ(error_of([&] {
              set_user_session_settings(pool(), user.id, "2000-01-01T00:00:00.000Z", eight);
            }),
            AppError::conflict("This account was changed by someone else; reload and try again."));
  EXPECT_EQ(error_of([&] {
              set_role_session_settings(pool(), "dentist", "2000-01-01T00:00:00.000Z", eight);
            }),
            AppError::conflict("This role was changed by someone else; reload and try again."));
  EXPECT_EQ(error_of([&] { set_user_session_settings(pool(), "gone", "x", eight); }),
            AppError::not_found("User not found"));
  EXPECT_EQ(error_of([&] { set_role_session_settings(pool(), "gone", "x", eight); }),
            AppError::not_found("Role not found"));
  EXPECT_EQ(sessions_of(user), 2);
  EXPECT_EQ(effective_session_settings_of_user(pool(), user.id, false)->duration,
            SessionDuration::FifteenMinutes);
}

TEST_F(AuthSessionSettings, DescriptionOfAChange) {
  records::SessionSettingsChange change{SessionSettingsLevel::General,
                                        {SessionDuration::FifteenMinutes, false},
                                        {SessionDuration::EightHours, false},
                                        2,
                                        5};
  EXPECT_EQ(
      describe_session_settings_change(change),
      "changed the general sign-in settings: duration without activity: 15 minutes -> 8 hours; "
      "2 account(s) concerned, 5 session(s) closed");
  change = {SessionSettingsLevel::Role,
            {std::nullopt, true},
            {SessionDuration::UntilHostStops, std::nullopt},
            0,
            0};
  EXPECT_EQ(describe_session_settings_change(change),
            "changed the sign-in settings of a role: duration without activity: not set -> until "
            "the host stops; "
            "stays signed in when the app is closed: yes -> not set; 0 account(s) concerned, 0 "
            "session(s) closed");
  change.after = change.before;
  EXPECT_EQ(
      describe_session_settings_change(change),
      "changed the sign-in settings of a role: ; 0 account(s) concerned, 0 session(s) closed");
}

TEST(GeneralSessionSettingsDecoding, StoredSecondsTable) {
  const std::pair<std::int64_t, SessionDuration> cases[] = {
      {3600, SessionDuration::OneHour},         {14400, SessionDuration::FourHours},
      {28800, SessionDuration::EightHours},     {-1, SessionDuration::UntilHostStops},
      {900, SessionDuration::FifteenMinutes},   {0, SessionDuration::FifteenMinutes},
      {-2, SessionDuration::FifteenMinutes},    {3601, SessionDuration::FifteenMinutes},
      {86400, SessionDuration::FifteenMinutes},
  };
  for (const auto& [seconds, duration] : cases) {
    EXPECT_EQ(duration_from_seconds(seconds), duration) << seconds;
    // Every value a user can choose is stored so that it reads back as itself.
    EXPECT_EQ(duration_from_seconds(duration_seconds(duration)), duration) << seconds;
  }
}

TEST(GeneralSessionSettingsDecoding, StoredTextsTable) {
  using D = SessionDuration;
  const std::optional<std::string_view> none;
  struct Case {
    std::optional<std::string_view> duration;
    D expected;
  };
  const std::vector<Case> durations = {
      {none, D::FifteenMinutes},
      {"3600", D::OneHour},
      {"  3600\n", D::OneHour},
      {"+3600", D::OneHour},
      {"0003600", D::OneHour},
      {"\u00a014400\u3000", D::FourHours},
      {"28800", D::EightHours},
      {"-1", D::UntilHostStops},
      {" -1 ", D::UntilHostStops},
      {"-0001", D::UntilHostStops},
      {"900", D::FifteenMinutes},
      {"0", D::FifteenMinutes},
      {"-0", D::FifteenMinutes},
      {"60", D::FifteenMinutes},
      {"", D::FifteenMinutes},
      {"   ", D::FifteenMinutes},
      {"+", D::FifteenMinutes},
      {"-", D::FifteenMinutes},
      {"+-3600", D::FifteenMinutes},
      {"3600.0", D::FifteenMinutes},
      {"36 00", D::FifteenMinutes},
      {"3600s", D::FifteenMinutes},
      {"99999999999999999999", D::FifteenMinutes},
  };
  for (const Case& c : durations) {
    SCOPED_TRACE(std::string(c.duration.value_or("<none>")));
    EXPECT_EQ(decode_general_session_settings(c.duration, "1", false).duration, c.expected);
    EXPECT_TRUE(decode_general_session_settings(c.duration, "1", false).keep_session_on_close);
  }
  struct Keep {
    std::optional<std::string_view> text;
    bool default_keep;
    bool expected;
  };
  const std::vector<Keep> keeps = {
      {none, true, true},  {none, false, false}, {"1", false, true},    {"1", true, true},
      {"0", true, false},  {"", true, false},    {" 1", true, false},   {"1 ", true, false},
      {"01", true, false}, {"yes", true, false}, {"true", true, false},
  };
  for (const Keep& k : keeps) {
    SCOPED_TRACE(std::string(k.text.value_or("<none>")));
    const records::GeneralSessionSettings decoded =
        decode_general_session_settings("3600", k.text, k.default_keep);
    EXPECT_EQ(decoded.keep_session_on_close, k.expected);
    EXPECT_EQ(decoded.duration, D::OneHour);
  }
  // Every stored pair decodes to what it was stored for.
  for (const D d :
       {D::FifteenMinutes, D::OneHour, D::FourHours, D::EightHours, D::UntilHostStops}) {
    const std::string text = std::to_string(duration_seconds(d));
    EXPECT_EQ(decode_general_session_settings(text, "0", true).duration, d);
  }
}

}  // namespace
}  // namespace keldrin::auth
