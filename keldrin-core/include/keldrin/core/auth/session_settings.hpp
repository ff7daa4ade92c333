#pragma once
// Session lifetimes: the duration (idle limit) and keep-on-close choice of networked
// sessions, each set at three levels and resolved on its own: the account's value if set,
// else its role's, else the clinic-wide general value. resolve() is the one place that
// knows this order. A change of settings closes the sessions of every account whose
// effective values it changes; the others keep theirs.
//
// Storage: users.session_idle_secs / keep_session_on_close, roles.session_idle_secs /
// keep_session_on_close (NULL = not set), and the app_config keys
// "session_duration_general" (seconds as decimal text) and "session_keep_on_close_general"
// ("1" or "0"; absent = the caller's default).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/records/accounts.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::auth {

inline constexpr std::string_view kGeneralDurationKey = "session_duration_general";
inline constexpr std::string_view kGeneralKeepOnCloseKey = "session_keep_on_close_general";

inline constexpr std::string_view kAccountChangedMessage =
    "This account was changed by someone else; reload and try again.";
inline constexpr std::string_view kRoleChangedMessage =
    "This role was changed by someone else; reload and try again.";

// 900, 3600, 14400, 28800 or -1.
std::int64_t duration_seconds(records::SessionDuration duration) noexcept;
// Stored seconds to a duration: 3600, 14400, 28800 and -1 by name, any other number (900
// is the only other value the CHECKs admit) fifteen minutes.
records::SessionDuration duration_from_seconds(std::int64_t seconds) noexcept;
// "15 minutes", "1 hour", "4 hours", "8 hours", "until the host stops".
std::string_view duration_words(records::SessionDuration duration) noexcept;

// The clinic-wide settings from the stored texts of their two rows (none: no row). The
// duration is read as seconds after trimming White_Space; an unreadable or unlisted number is
// fifteen minutes. The keep-on-close text is true only when exactly "1"; without a row it is
// `default_keep_on_close`. Never fails.
records::GeneralSessionSettings decode_general_session_settings(
    const std::optional<std::string_view>& duration,
    const std::optional<std::string_view>& keep_on_close, bool default_keep_on_close);

// Reads the general level; text that does not read gives fifteen minutes, a keep-on-close
// text other than "1" gives false, an absent one `default_keep_on_close`. Throws
// DatabaseError.
records::GeneralSessionSettings read_general_session_settings(db::Connection& connection,
                                                              bool default_keep_on_close);
records::GeneralSessionSettings read_general_session_settings(db::Pool& pool,
                                                              bool default_keep_on_close);

// The account's effective values from its own, its role's (absent when the role row is
// missing) and the general ones. The account's own values are kept beside the result.
records::EffectiveSessionSettings resolve(const records::SessionSettings& account,
                                          const std::optional<records::SessionSettings>& role,
                                          const records::GeneralSessionSettings& general);
// A role's effective values (the listing of roles): the same order without the account level.
records::EffectiveSessionSettings resolve_for_role(const records::SessionSettings& role,
                                                   const records::GeneralSessionSettings& general);

// Whose settings effective_session_settings resolves.
struct SessionSettingsScope {
  enum class Kind { AllAccounts, AccountsOfRole, OneAccount };
  Kind kind = Kind::AllAccounts;
  std::string id;  // the role id or the user id

  static SessionSettingsScope all() { return {}; }
  static SessionSettingsScope role(std::string role_id) {
    return {Kind::AccountsOfRole, std::move(role_id)};
  }
  static SessionSettingsScope account(std::string user_id) {
    return {Kind::OneAccount, std::move(user_id)};
  }
};

using EffectiveSettingsMap = std::map<std::string, records::EffectiveSessionSettings>;

// User id to effective settings for every account in the scope. Throws DatabaseError.
EffectiveSettingsMap effective_session_settings(db::Connection& connection,
                                                const SessionSettingsScope& scope,
                                                bool default_keep_on_close);
std::optional<records::EffectiveSessionSettings> effective_session_settings_of_user(
    db::Connection& connection, std::string_view user_id, bool default_keep_on_close);
std::optional<records::EffectiveSessionSettings> effective_session_settings_of_user(
    db::Pool& pool, std::string_view user_id, bool default_keep_on_close);

struct ClosedSessions {
  std::uint64_t accounts_concerned = 0;
  std::uint64_t sessions_closed = 0;
};

// Inside the caller's open transaction: deletes every session of each account of `before`
// that is missing from `after` or whose effective duration or keep-on-close differs there.
ClosedSessions close_changed_sessions(db::Connection& transaction,
                                      const EffectiveSettingsMap& before,
                                      const EffectiveSettingsMap& after);

// Each in one BEGIN IMMEDIATE transaction with the closing of changed sessions; a failure
// changes nothing. The expected `updated_at` guards against a stale view:
// NotFound "User not found" / "Role not found", Conflict kAccountChangedMessage /
// kRoleChangedMessage. The keep-on-close default of these writers is false.
records::SessionSettingsChange set_user_session_settings(db::Pool& pool, std::string_view user_id,
                                                         std::string_view expected_updated_at,
                                                         const records::SessionSettings& settings);
records::SessionSettingsChange set_role_session_settings(db::Pool& pool, std::string_view role_id,
                                                         std::string_view expected_updated_at,
                                                         const records::SessionSettings& settings);
records::SessionSettingsChange set_general_session_settings(
    db::Pool& pool, const records::GeneralSessionSettings& settings);

// In the transaction that inserted the account; does nothing when neither value is set.
void store_new_account_settings(db::Connection& transaction, std::string_view user_id,
                                const records::SessionSettings& settings);

// "changed the general sign-in settings: duration without activity: 15 minutes -> 8 hours;
// 2 account(s) concerned, 5 session(s) closed" — the audit text of a change.
std::string describe_session_settings_change(const records::SessionSettingsChange& change);

}  // namespace keldrin::auth
