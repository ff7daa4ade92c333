#pragma once
// Accounts, roles, sign-in results, session settings and access groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// Idle limit of a networked session; stored as 900, 3600, 14400, 28800 and -1 seconds.
enum class SessionDuration { FifteenMinutes, OneHour, FourHours, EightHours, UntilHostStops };
KELDRIN_JSON_ENUM(SessionDuration, {SessionDuration::FifteenMinutes, "fifteenMinutes"},
                  {SessionDuration::OneHour, "oneHour"}, {SessionDuration::FourHours, "fourHours"},
                  {SessionDuration::EightHours, "eightHours"},
                  {SessionDuration::UntilHostStops, "untilHostStops"})

// The level a session setting is set at, or that an effective value came from. Its JSON
// words are the same whichever way a record uses it ("account", "role", "general").
enum class SessionSettingsLevel { Account, Role, General };
KELDRIN_JSON_ENUM(SessionSettingsLevel, {SessionSettingsLevel::Account, "account"},
                  {SessionSettingsLevel::Role, "role"}, {SessionSettingsLevel::General, "general"})

// One level's own values; absent means "not set here, inherit". Its JSON name is
// "SessionSettingsLevel", the name callers see in a refusal.
struct SessionSettings {
  std::optional<SessionDuration> duration;
  std::optional<bool> keep_session_on_close;

  bool operator==(const SessionSettings&) const = default;
};
KELDRIN_JSON_DECLARE(SessionSettings)

struct GeneralSessionSettings {
  SessionDuration duration = SessionDuration::FifteenMinutes;
  bool keep_session_on_close = false;

  bool operator==(const GeneralSessionSettings&) const = default;
};
KELDRIN_JSON_DECLARE(GeneralSessionSettings)

struct EffectiveSessionSettings {
  SessionDuration duration = SessionDuration::FifteenMinutes;
  SessionSettingsLevel duration_source = SessionSettingsLevel::General;
  bool keep_session_on_close = false;
  SessionSettingsLevel keep_session_on_close_source = SessionSettingsLevel::General;
  // The account's own values, kept in memory beside the resolved ones; not part of the
  // JSON form (empty for a role's resolution, which has no account level).
  SessionSettings account_settings;

  bool operator==(const EffectiveSessionSettings&) const = default;
};
KELDRIN_JSON_DECLARE(EffectiveSessionSettings)

struct SessionSettingsChange {
  SessionSettingsLevel level = SessionSettingsLevel::General;
  SessionSettings before;
  SessionSettings after;
  std::uint64_t accounts_concerned = 0;
  std::uint64_t sessions_closed = 0;
};
KELDRIN_JSON_DECLARE(SessionSettingsChange)

// The signed-in account as a sign-in reports it. The accounts module may add the
// members of a session row that it needs beside these.
struct Session {
  std::string user_id;
  std::string username;
  std::string role;
};
KELDRIN_JSON_DECLARE(Session)

struct AuthOutcome {
  Session session;
  std::string token;  // bearer token, 64 lower-case hexadecimal characters
  bool keep_session_on_close = false;
};
KELDRIN_JSON_DECLARE(AuthOutcome)

struct MfaEnrollment {
  std::string secret;       // base32, for typing into an authenticator
  std::string otpauth_uri;  // the same secret as an "otpauth://totp/" link, for a QR code
};
KELDRIN_JSON_DECLARE(MfaEnrollment)

struct UserSummary {
  std::string id;
  std::string username;
  std::string role;
  std::string created_at;
  std::string updated_at;
  bool mfa_enabled = false;
  SessionSettings session_settings;
  // Null where the answering operation does not resolve the settings.
  std::optional<EffectiveSessionSettings> effective_session_settings;
};
KELDRIN_JSON_DECLARE(UserSummary)

struct RoleRecord {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> permissions;
  bool is_system = false;
  std::int64_t user_count = 0;
  std::string created_at;
  std::string updated_at;
  SessionSettings session_settings;
  std::optional<EffectiveSessionSettings> effective_session_settings;
};
KELDRIN_JSON_DECLARE(RoleRecord)

struct AccessGroup {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::int64_t user_count = 0;
  std::int64_t patient_count = 0;
  std::vector<std::string> user_ids;
};
KELDRIN_JSON_DECLARE(AccessGroup)

}  // namespace keldrin::records
