#include "keldrin/core/api/account_args.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

// The user name comes first and has no default, so a positional body must hold it (null for
// none); the code may be left off the end.
KELDRIN_JSON_RECORD(AuthenticateArgs, "AuthenticateArgs",
                    opt("username", &AuthenticateArgs::username).no_array_default(),
                    req("password", &AuthenticateArgs::password),
                    def("totpCode", &AuthenticateArgs::totp_code))

// The user name may be left out of an object; a positional body still reaches the password
// behind it, so `[]` fails at index 1.
KELDRIN_JSON_RECORD(VerifyPasswordArgs, "VerifyPasswordArgs",
                    def("username", &VerifyPasswordArgs::username),
                    req("password", &VerifyPasswordArgs::password))

// `sessionSettings` may be left out (nothing set) but not given as null.
KELDRIN_JSON_RECORD(CreateUserArgs, "CreateUserArgs", req("username", &CreateUserArgs::username),
                    req("password", &CreateUserArgs::password), req("role", &CreateUserArgs::role),
                    def("sessionSettings", &CreateUserArgs::session_settings))

KELDRIN_JSON_RECORD(
    DeleteUserArgs, "DeleteUserArgs", req("userId", &DeleteUserArgs::user_id),
    opt("expectedUpdatedAt", &DeleteUserArgs::expected_updated_at).no_array_default())

KELDRIN_JSON_RECORD(RenameUsernameArgs, "RenameUsernameArgs",
                    req("expectedUsername", &RenameUsernameArgs::expected_username),
                    req("username", &RenameUsernameArgs::username),
                    req("password", &RenameUsernameArgs::password))

RenameUsernameArgs read_rename_username_body(std::string_view body) {
  try {
    return json::read_record_from_bytes<RenameUsernameArgs>(body, json::ReadMode::Host);
  } catch (const AppError&) {
    throw AppError::validation(std::string(kInvalidUsernameRenameRequest));
  }
}

KELDRIN_JSON_RECORD(ResetUserPasswordArgs, "ResetUserPasswordArgs",
                    req("userId", &ResetUserPasswordArgs::user_id),
                    req("newPassword", &ResetUserPasswordArgs::new_password),
                    req("expectedUpdatedAt", &ResetUserPasswordArgs::expected_updated_at))

KELDRIN_JSON_RECORD(UpdateUserRoleArgs, "UpdateUserRoleArgs",
                    req("userId", &UpdateUserRoleArgs::user_id),
                    req("role", &UpdateUserRoleArgs::role),
                    req("expectedUpdatedAt", &UpdateUserRoleArgs::expected_updated_at))

KELDRIN_JSON_RECORD(CreateRoleArgs, "CreateRoleArgs", req("name", &CreateRoleArgs::name),
                    req("permissions", &CreateRoleArgs::permissions))

// Name and permissions may be left out of an object; a positional body must still reach the
// required `expectedUpdatedAt` behind them.
KELDRIN_JSON_RECORD(UpdateRoleArgs, "UpdateRoleArgs", req("roleId", &UpdateRoleArgs::role_id),
                    opt("name", &UpdateRoleArgs::name),
                    opt("permissions", &UpdateRoleArgs::permissions),
                    req("expectedUpdatedAt", &UpdateRoleArgs::expected_updated_at))

KELDRIN_JSON_RECORD(DeleteRoleArgs, "DeleteRoleArgs", req("roleId", &DeleteRoleArgs::role_id))

KELDRIN_JSON_RECORD(MfaBeginEnrollmentArgs, "MfaBeginEnrollmentArgs",
                    req("userId", &MfaBeginEnrollmentArgs::user_id))

KELDRIN_JSON_RECORD(MfaConfirmEnrollmentArgs, "MfaConfirmEnrollmentArgs",
                    req("userId", &MfaConfirmEnrollmentArgs::user_id),
                    req("code", &MfaConfirmEnrollmentArgs::code))

KELDRIN_JSON_RECORD(MfaDisableArgs, "MfaDisableArgs", req("userId", &MfaDisableArgs::user_id))

KELDRIN_JSON_RECORD(SetUserSessionSettingsArgs, "SetUserSessionSettingsArgs",
                    req("userId", &SetUserSessionSettingsArgs::user_id),
                    req("sessionSettings", &SetUserSessionSettingsArgs::session_settings),
                    req("expectedUpdatedAt", &SetUserSessionSettingsArgs::expected_updated_at))

KELDRIN_JSON_RECORD(SetRoleSessionSettingsArgs, "SetRoleSessionSettingsArgs",
                    req("roleId", &SetRoleSessionSettingsArgs::role_id),
                    req("sessionSettings", &SetRoleSessionSettingsArgs::session_settings),
                    req("expectedUpdatedAt", &SetRoleSessionSettingsArgs::expected_updated_at))

KELDRIN_JSON_RECORD(SetGeneralSessionSettingsArgs, "SetGeneralSessionSettingsArgs",
                    req("sessionSettings", &SetGeneralSessionSettingsArgs::session_settings))

KELDRIN_JSON_RECORD(
    ReportClientPinChangeArgs, "ReportClientPinChangeArgs",
    req("changedAt", &ReportClientPinChangeArgs::changed_at),
    opt("previousFingerprint", &ReportClientPinChangeArgs::previous_fingerprint).no_array_default(),
    req("newFingerprint", &ReportClientPinChangeArgs::new_fingerprint),
    req("host", &ReportClientPinChangeArgs::host),
    req("reason", &ReportClientPinChangeArgs::reason))

// Every key is written, an unknown session age as null. A client reads an answer without
// keepSessionOnClose as a session that ends with the program (hosts that never offered it).
KELDRIN_JSON_RECORD(WhoAmIResponse, "WhoAmIResponse", req("userId", &WhoAmIResponse::user_id),
                    req("username", &WhoAmIResponse::username), req("role", &WhoAmIResponse::role),
                    def("keepSessionOnClose", &WhoAmIResponse::keep_session_on_close),
                    opt("sessionAgeSecs", &WhoAmIResponse::session_age_secs))

KELDRIN_JSON_RECORD(CreateAccessGroupArgs, "CreateAccessGroupArgs",
                    req("name", &CreateAccessGroupArgs::name),
                    def("description", &CreateAccessGroupArgs::description))

// The description may be left out of an object; a positional body must reach the required
// `expectedUpdatedAt` behind it.
KELDRIN_JSON_RECORD(UpdateAccessGroupArgs, "UpdateAccessGroupArgs",
                    req("id", &UpdateAccessGroupArgs::id),
                    req("name", &UpdateAccessGroupArgs::name),
                    opt("description", &UpdateAccessGroupArgs::description),
                    req("expectedUpdatedAt", &UpdateAccessGroupArgs::expected_updated_at))

KELDRIN_JSON_RECORD(DeleteAccessGroupArgs, "DeleteAccessGroupArgs",
                    req("id", &DeleteAccessGroupArgs::id))

KELDRIN_JSON_RECORD(ListUserGroupsArgs, "ListUserGroupsArgs",
                    req("userId", &ListUserGroupsArgs::user_id))

KELDRIN_JSON_RECORD(SetPatientGroupsArgs, "SetPatientGroupsArgs",
                    req("patientId", &SetPatientGroupsArgs::patient_id),
                    req("groupIds", &SetPatientGroupsArgs::group_ids))

KELDRIN_JSON_RECORD(SetGroupUsersArgs, "SetGroupUsersArgs",
                    req("groupId", &SetGroupUsersArgs::group_id),
                    req("userIds", &SetGroupUsersArgs::user_ids))

}  // namespace keldrin::api
