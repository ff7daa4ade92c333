#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/db/row_token.hpp"

#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::auth {
namespace {

using records::EffectiveSessionSettings;
using records::GeneralSessionSettings;
using records::SessionDuration;
using records::SessionSettings;
using records::SessionSettingsChange;
using records::SessionSettingsLevel;

// The keep-on-close choice the setting operations assume when the general level holds
// none: the local service's default.
constexpr bool kDefaultKeepOnClose = false;

constexpr std::string_view kEffectiveSql =
    "SELECT u.id, u.session_idle_secs, u.keep_session_on_close, r.session_idle_secs, "
    "r.keep_session_on_close "
    "FROM users u LEFT JOIN roles r ON r.id = u.role";
constexpr std::string_view kSelectUserOwnSql =
    "SELECT session_idle_secs, keep_session_on_close, updated_at FROM users WHERE id = ?";
constexpr std::string_view kUpdateUserOwnSql =
    "UPDATE users SET session_idle_secs = ?, keep_session_on_close = ?, "
    "updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT " WHERE id = ? AND updated_at = ?";
constexpr std::string_view kSelectRoleOwnSql =
    "SELECT session_idle_secs, keep_session_on_close, updated_at FROM roles WHERE id = ?";
constexpr std::string_view kUpdateRoleOwnSql =
    "UPDATE roles SET session_idle_secs = ?, keep_session_on_close = ?, "
    "updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT " WHERE id = ? AND updated_at = ?";
constexpr std::string_view kStoreNewAccountSql =
    "UPDATE users SET session_idle_secs = ?, keep_session_on_close = ? WHERE id = ?";
constexpr std::string_view kEndUserSessionsSql = "DELETE FROM sessions WHERE user_id = ?";

SessionSettings read_own(const std::optional<std::int64_t>& idle_secs,
                         const std::optional<std::int64_t>& keep) {
  SessionSettings own;
  if (idle_secs) own.duration = duration_from_seconds(*idle_secs);
  // Only 1 keeps a session; the column admits 0 and 1 alone, so this matters only if that check is
  // ever lifted.
  if (keep) own.keep_session_on_close = *keep == 1;
  return own;
}

std::optional<std::int64_t> stored_seconds(const std::optional<SessionDuration>& duration) {
  if (!duration) return std::nullopt;
  return duration_seconds(*duration);
}

std::optional<std::int64_t> stored_flag(const std::optional<bool>& flag) {
  if (!flag) return std::nullopt;
  return *flag ? 1 : 0;
}

struct OwnRow {
  SessionSettings own;
  std::string updated_at;
};

std::optional<OwnRow> read_own_row(db::Connection& connection, std::string_view sql,
                                   std::string_view id) {
  db::Statement statement = connection.prepare(sql);
  statement.bind_all(id);
  if (!statement.step()) return std::nullopt;
  return OwnRow{read_own(statement.column<std::optional<std::int64_t>>(0),
                         statement.column<std::optional<std::int64_t>>(1)),
                statement.column<std::string>(2)};
}

struct GuardedLevel {
  SessionSettingsLevel level;
  std::string_view select_sql;
  std::string_view update_sql;
  std::string_view not_found;
  std::string_view conflict;
};

SessionSettingsChange set_guarded_level(db::Pool& pool, const GuardedLevel& target,
                                        std::string_view id, std::string_view expected_updated_at,
                                        const SessionSettings& settings,
                                        const SessionSettingsScope& scope) {
  db::Connection connection = pool.acquire();
  db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
  const std::optional<OwnRow> row = read_own_row(connection, target.select_sql, id);
  if (!row) throw AppError::not_found(std::string(target.not_found));
  if (row->updated_at != expected_updated_at)
    throw AppError::conflict(std::string(target.conflict));

  const EffectiveSettingsMap before =
      effective_session_settings(connection, scope, kDefaultKeepOnClose);
  const std::int64_t changed =
      connection.execute(target.update_sql, stored_seconds(settings.duration),
                         stored_flag(settings.keep_session_on_close), id, expected_updated_at);
  // The transaction holds the write lock since the read, so this cannot happen unless the
  // row vanished under a foreign writer; answer it as the stale view it is.
  if (changed != 1) throw AppError::conflict(std::string(target.conflict));
  const EffectiveSettingsMap after =
      effective_session_settings(connection, scope, kDefaultKeepOnClose);
  const ClosedSessions closed = close_changed_sessions(connection, before, after);
  transaction.commit();
  return SessionSettingsChange{target.level, row->own, settings, closed.accounts_concerned,
                               closed.sessions_closed};
}

std::string setting_words(const std::optional<SessionDuration>& duration) {
  return duration ? std::string(duration_words(*duration)) : "not set";
}

std::string setting_words(const std::optional<bool>& flag) {
  if (!flag) return "not set";
  return *flag ? "yes" : "no";
}

}  // namespace

std::int64_t duration_seconds(SessionDuration duration) noexcept {
  switch (duration) {
    case SessionDuration::FifteenMinutes:
      return 900;
    case SessionDuration::OneHour:
      return 3600;
    case SessionDuration::FourHours:
      return 14400;
    case SessionDuration::EightHours:
      return 28800;
    case SessionDuration::UntilHostStops:
      return kNoIdleLimit;
  }
  return 900;
}

SessionDuration duration_from_seconds(std::int64_t seconds) noexcept {
  switch (seconds) {
    case 3600:
      return SessionDuration::OneHour;
    case 14400:
      return SessionDuration::FourHours;
    case 28800:
      return SessionDuration::EightHours;
    case kNoIdleLimit:
      return SessionDuration::UntilHostStops;
    default:
      return SessionDuration::FifteenMinutes;
  }
}

std::string_view duration_words(SessionDuration duration) noexcept {
  switch (duration) {
    case SessionDuration::FifteenMinutes:
      return "15 minutes";
    case SessionDuration::OneHour:
      return "1 hour";
    case SessionDuration::FourHours:
      return "4 hours";
    case SessionDuration::EightHours:
      return "8 hours";
    case SessionDuration::UntilHostStops:
      return "until the host stops";
  }
  return "15 minutes";
}

GeneralSessionSettings decode_general_session_settings(
    const std::optional<std::string_view>& duration,
    const std::optional<std::string_view>& keep_on_close, bool default_keep_on_close) {
  GeneralSessionSettings general;
  if (duration) {
    // A text that does not read gives 0, which, like every other unknown number, is
    // fifteen minutes.
    general.duration =
        duration_from_seconds(util::parse_signed_decimal(util::trim_white_space(*duration)));
  }
  general.keep_session_on_close = keep_on_close ? *keep_on_close == "1" : default_keep_on_close;
  return general;
}

GeneralSessionSettings read_general_session_settings(db::Connection& connection,
                                                     bool default_keep_on_close) {
  return db::with_database_site("session_settings::read_general_session_settings", [&] {
    const auto duration_text = config::get_config_value(connection, kGeneralDurationKey);
    const auto keep_text = config::get_config_value(connection, kGeneralKeepOnCloseKey);
    std::optional<std::string_view> duration;
    std::optional<std::string_view> keep;
    if (duration_text) duration = *duration_text;
    if (keep_text) keep = *keep_text;
    return decode_general_session_settings(duration, keep, default_keep_on_close);
  });
}

GeneralSessionSettings read_general_session_settings(db::Pool& pool, bool default_keep_on_close) {
  return db::with_database_site("session_settings::read_general_session_settings", [&] {
    db::Connection connection = pool.acquire();
    return read_general_session_settings(connection, default_keep_on_close);
  });
}

EffectiveSessionSettings resolve(const SessionSettings& account,
                                 const std::optional<SessionSettings>& role,
                                 const GeneralSessionSettings& general) {
  EffectiveSessionSettings effective;
  effective.account_settings = account;
  if (account.duration) {
    effective.duration = *account.duration;
    effective.duration_source = SessionSettingsLevel::Account;
  } else if (role && role->duration) {
    effective.duration = *role->duration;
    effective.duration_source = SessionSettingsLevel::Role;
  } else {
    effective.duration = general.duration;
    effective.duration_source = SessionSettingsLevel::General;
  }
  if (account.keep_session_on_close) {
    effective.keep_session_on_close = *account.keep_session_on_close;
    effective.keep_session_on_close_source = SessionSettingsLevel::Account;
  } else if (role && role->keep_session_on_close) {
    effective.keep_session_on_close = *role->keep_session_on_close;
    effective.keep_session_on_close_source = SessionSettingsLevel::Role;
  } else {
    effective.keep_session_on_close = general.keep_session_on_close;
    effective.keep_session_on_close_source = SessionSettingsLevel::General;
  }
  return effective;
}

EffectiveSessionSettings resolve_for_role(const SessionSettings& role,
                                          const GeneralSessionSettings& general) {
  EffectiveSessionSettings effective = resolve(SessionSettings{}, role, general);
  effective.account_settings = SessionSettings{};
  return effective;
}

EffectiveSettingsMap effective_session_settings(db::Connection& connection,
                                                const SessionSettingsScope& scope,
                                                bool default_keep_on_close) {
  return db::with_database_site("session_settings::effective_session_settings", [&] {
    const GeneralSessionSettings general =
        read_general_session_settings(connection, default_keep_on_close);
    std::string sql(kEffectiveSql);
    if (scope.kind == SessionSettingsScope::Kind::AccountsOfRole) sql += " WHERE u.role = ?";
    if (scope.kind == SessionSettingsScope::Kind::OneAccount) sql += " WHERE u.id = ?";
    db::Statement statement = connection.prepare(sql);
    if (scope.kind != SessionSettingsScope::Kind::AllAccounts) statement.bind(1, scope.id);
    EffectiveSettingsMap result;
    while (statement.step()) {
      const SessionSettings account = read_own(statement.column<std::optional<std::int64_t>>(1),
                                               statement.column<std::optional<std::int64_t>>(2));
      // A missing role row reads as a role that sets nothing.
      const SessionSettings role = read_own(statement.column<std::optional<std::int64_t>>(3),
                                            statement.column<std::optional<std::int64_t>>(4));
      result.emplace(statement.column<std::string>(0), resolve(account, role, general));
    }
    return result;
  });
}

std::optional<EffectiveSessionSettings> effective_session_settings_of_user(
    db::Connection& connection, std::string_view user_id, bool default_keep_on_close) {
  using Found = std::optional<EffectiveSessionSettings>;
  return db::with_database_site(
      "session_settings::effective_session_settings_of_user", [&]() -> Found {
        EffectiveSettingsMap map = effective_session_settings(
            connection, SessionSettingsScope::account(std::string(user_id)), default_keep_on_close);
        auto it = map.find(std::string(user_id));
        if (it == map.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<EffectiveSessionSettings> effective_session_settings_of_user(
    db::Pool& pool, std::string_view user_id, bool default_keep_on_close) {
  return db::with_database_site("session_settings::effective_session_settings_of_user", [&] {
    db::Connection connection = pool.acquire();
    return effective_session_settings_of_user(connection, user_id, default_keep_on_close);
  });
}

ClosedSessions close_changed_sessions(db::Connection& transaction,
                                      const EffectiveSettingsMap& before,
                                      const EffectiveSettingsMap& after) {
  return db::with_database_site("session_settings::close_changed_sessions", [&] {
    ClosedSessions closed;
    for (const auto& [user_id, old_values] : before) {
      auto it = after.find(user_id);
      // Only the effective values count: a change of the level that supplies them keeps
      // the account's sessions.
      const bool same = it != after.end() && it->second.duration == old_values.duration &&
                        it->second.keep_session_on_close == old_values.keep_session_on_close;
      if (same) continue;
      closed.accounts_concerned += 1;
      closed.sessions_closed +=
          static_cast<std::uint64_t>(transaction.execute(kEndUserSessionsSql, user_id));
    }
    return closed;
  });
}

SessionSettingsChange set_user_session_settings(db::Pool& pool, std::string_view user_id,
                                                std::string_view expected_updated_at,
                                                const SessionSettings& settings) {
  return db::with_database_site("session_settings::set_user_session_settings", [&] {
    return set_guarded_level(pool,
                             {SessionSettingsLevel::Account, kSelectUserOwnSql, kUpdateUserOwnSql,
                              "User not found", kAccountChangedMessage},
                             user_id, expected_updated_at, settings,
                             SessionSettingsScope::account(std::string(user_id)));
  });
}

SessionSettingsChange set_role_session_settings(db::Pool& pool, std::string_view role_id,
                                                std::string_view expected_updated_at,
                                                const SessionSettings& settings) {
  return db::with_database_site("session_settings::set_role_session_settings", [&] {
    return set_guarded_level(pool,
                             {SessionSettingsLevel::Role, kSelectRoleOwnSql, kUpdateRoleOwnSql,
                              "Role not found", kRoleChangedMessage},
                             role_id, expected_updated_at, settings,
                             SessionSettingsScope::role(std::string(role_id)));
  });
}

SessionSettingsChange set_general_session_settings(db::Pool& pool,
                                                   const GeneralSessionSettings& settings) {
  return db::with_database_site("session_settings::set_general_session_settings", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    const GeneralSessionSettings old_general =
        read_general_session_settings(connection, kDefaultKeepOnClose);
    const EffectiveSettingsMap before =
        effective_session_settings(connection, SessionSettingsScope::all(), kDefaultKeepOnClose);
    config::set_config_value(connection, kGeneralDurationKey,
                             std::to_string(duration_seconds(settings.duration)));
    config::set_config_value(connection, kGeneralKeepOnCloseKey,
                             settings.keep_session_on_close ? "1" : "0");
    const EffectiveSettingsMap after =
        effective_session_settings(connection, SessionSettingsScope::all(), kDefaultKeepOnClose);
    const ClosedSessions closed = close_changed_sessions(connection, before, after);
    transaction.commit();
    return SessionSettingsChange{
        SessionSettingsLevel::General,
        SessionSettings{old_general.duration, old_general.keep_session_on_close},
        SessionSettings{settings.duration, settings.keep_session_on_close},
        closed.accounts_concerned, closed.sessions_closed};
  });
}

void store_new_account_settings(db::Connection& transaction, std::string_view user_id,
                                const SessionSettings& settings) {
  db::with_database_site("session_settings::store_new_account_settings", [&] {
    if (!settings.duration && !settings.keep_session_on_close) return;
    transaction.execute(kStoreNewAccountSql, stored_seconds(settings.duration),
                        stored_flag(settings.keep_session_on_close), user_id);
  });
}

std::string describe_session_settings_change(const SessionSettingsChange& change) {
  std::string_view level_words;
  switch (change.level) {
    case SessionSettingsLevel::Account:
      level_words = "the sign-in settings of a user account";
      break;
    case SessionSettingsLevel::Role:
      level_words = "the sign-in settings of a role";
      break;
    case SessionSettingsLevel::General:
      level_words = "the general sign-in settings";
      break;
  }
  std::vector<std::string> changes;
  if (change.before.duration != change.after.duration) {
    changes.push_back("duration without activity: " + setting_words(change.before.duration) +
                      " -> " + setting_words(change.after.duration));
  }
  if (change.before.keep_session_on_close != change.after.keep_session_on_close) {
    changes.push_back("stays signed in when the app is closed: " +
                      setting_words(change.before.keep_session_on_close) + " -> " +
                      setting_words(change.after.keep_session_on_close));
  }
  std::string text = "changed " + std::string(level_words) + ": ";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) text += "; ";
    text += changes[i];
  }
  text += "; " + std::to_string(change.accounts_concerned) + " account(s) concerned, " +
          std::to_string(change.sessions_closed) + " session(s) closed";
  return text;
}

}  // namespace keldrin::auth
