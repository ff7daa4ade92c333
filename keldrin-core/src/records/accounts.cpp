#include "keldrin/core/records/accounts.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// Both members may be left out, of an object and of the end of an array: `{}` and `[]` are a
// level with nothing set.
KELDRIN_JSON_RECORD(SessionSettings, "SessionSettingsLevel",
                    def("duration", &SessionSettings::duration),
                    def("keepSessionOnClose", &SessionSettings::keep_session_on_close))

KELDRIN_JSON_RECORD(GeneralSessionSettings, "GeneralSessionSettings",
                    req("duration", &GeneralSessionSettings::duration),
                    req("keepSessionOnClose", &GeneralSessionSettings::keep_session_on_close))

KELDRIN_JSON_RECORD(EffectiveSessionSettings, "EffectiveSessionSettings",
                    req("duration", &EffectiveSessionSettings::duration),
                    req("durationSource", &EffectiveSessionSettings::duration_source),
                    req("keepSessionOnClose", &EffectiveSessionSettings::keep_session_on_close),
                    req("keepSessionOnCloseSource",
                        &EffectiveSessionSettings::keep_session_on_close_source))

KELDRIN_JSON_RECORD(SessionSettingsChange, "SessionSettingsChange",
                    req("level", &SessionSettingsChange::level),
                    req("before", &SessionSettingsChange::before),
                    req("after", &SessionSettingsChange::after),
                    req("accountsConcerned", &SessionSettingsChange::accounts_concerned),
                    req("sessionsClosed", &SessionSettingsChange::sessions_closed))

KELDRIN_JSON_RECORD(Session, "Session", req("userId", &Session::user_id),
                    req("username", &Session::username), req("role", &Session::role))

KELDRIN_JSON_RECORD(AuthOutcome, "AuthOutcome", req("session", &AuthOutcome::session),
                    req("token", &AuthOutcome::token),
                    req("keepSessionOnClose", &AuthOutcome::keep_session_on_close))

KELDRIN_JSON_RECORD(MfaEnrollment, "MfaEnrollment", req("secret", &MfaEnrollment::secret),
                    req("otpauthUri", &MfaEnrollment::otpauth_uri))

// Never carries the password hash, the lockout columns or the two-factor secret.
KELDRIN_JSON_RECORD(UserSummary, "UserSummary", req("id", &UserSummary::id),
                    req("username", &UserSummary::username), req("role", &UserSummary::role),
                    req("createdAt", &UserSummary::created_at),
                    req("updatedAt", &UserSummary::updated_at),
                    req("mfaEnabled", &UserSummary::mfa_enabled),
                    req("sessionSettings", &UserSummary::session_settings),
                    opt("effectiveSessionSettings", &UserSummary::effective_session_settings))

// `permissions`: known keys only, in byte order, each once. `effectiveSessionSettings` is
// null as the role store answers it; the role list fills it.
KELDRIN_JSON_RECORD(RoleRecord, "RoleRecord", req("id", &RoleRecord::id),
                    opt("name", &RoleRecord::name), req("permissions", &RoleRecord::permissions),
                    req("isSystem", &RoleRecord::is_system),
                    req("userCount", &RoleRecord::user_count),
                    req("createdAt", &RoleRecord::created_at),
                    req("updatedAt", &RoleRecord::updated_at),
                    req("sessionSettings", &RoleRecord::session_settings),
                    opt("effectiveSessionSettings", &RoleRecord::effective_session_settings))

// `userIds` ascends by user id.
KELDRIN_JSON_RECORD(AccessGroup, "AccessGroup", req("id", &AccessGroup::id),
                    req("name", &AccessGroup::name), opt("description", &AccessGroup::description),
                    req("createdAt", &AccessGroup::created_at),
                    req("updatedAt", &AccessGroup::updated_at),
                    req("userCount", &AccessGroup::user_count),
                    req("patientCount", &AccessGroup::patient_count),
                    req("userIds", &AccessGroup::user_ids))

}  // namespace keldrin::records
