#pragma once
// Request bodies of the host's account, role, session-settings, two-factor and access-group
// routes, and the who-am-I answer: records that only the host interface carries. The shared
// records they hold (session settings, summaries) are in records/accounts.hpp.
//
// Reading follows the host's body rules: unknown keys are skipped, a repeated key is refused,
// null is taken only where a member is optional. In the array form an optional member left
// off the end reads as not given only where it is the last of the record or followed by
// members that may be left off too; otherwise the array must hold it (null serves).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

struct AuthenticateArgs {
  std::optional<std::string> username;  // the array form must hold it, null when absent
  std::string password;
  std::optional<std::string> totp_code;  // may be left off the end of the array form
};
KELDRIN_JSON_DECLARE(AuthenticateArgs)

struct VerifyPasswordArgs {
  std::optional<std::string> username;
  std::string password;
};
KELDRIN_JSON_DECLARE(VerifyPasswordArgs)

struct CreateUserArgs {
  std::string username;
  std::string password;
  std::string role;
  records::SessionSettings session_settings;  // absent: nothing set at the account's level
};
KELDRIN_JSON_DECLARE(CreateUserArgs)

struct DeleteUserArgs {
  std::string user_id;
  // Given: the account is deleted only while it still carries this `updatedAt`.
  std::optional<std::string> expected_updated_at;
};
KELDRIN_JSON_DECLARE(DeleteUserArgs)

struct RenameUsernameArgs {
  std::string expected_username;  // the rename applies only while the account has this name
  std::string username;
  std::string password;  // the caller's current password
};
KELDRIN_JSON_DECLARE(RenameUsernameArgs)

// The one answer to a rename body that does not read: the rename route answers it itself as
// a validation error instead of the host's plain-text rejection, so a client shows one
// message whatever was wrong with the body.
inline constexpr std::string_view kInvalidUsernameRenameRequest = "Invalid username rename request";

// Reads a rename body. Every failure to read it (not JSON, wrong types, missing or repeated
// keys) is the ValidationError kInvalidUsernameRenameRequest; what exactly was wrong is not
// told, as the message must not quote the body (it holds a password).
RenameUsernameArgs read_rename_username_body(std::string_view body);

struct ResetUserPasswordArgs {
  std::string user_id;
  std::string new_password;
  std::string expected_updated_at;
};
KELDRIN_JSON_DECLARE(ResetUserPasswordArgs)

struct UpdateUserRoleArgs {
  std::string user_id;
  std::string role;
  std::string expected_updated_at;
};
KELDRIN_JSON_DECLARE(UpdateUserRoleArgs)

struct CreateRoleArgs {
  std::string name;
  std::vector<std::string> permissions;
};
KELDRIN_JSON_DECLARE(CreateRoleArgs)

// Not given (absent or null): the stored name or permission list stays.
struct UpdateRoleArgs {
  std::string role_id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> permissions;
  std::string expected_updated_at;
};
KELDRIN_JSON_DECLARE(UpdateRoleArgs)

struct DeleteRoleArgs {
  std::string role_id;
};
KELDRIN_JSON_DECLARE(DeleteRoleArgs)

struct MfaBeginEnrollmentArgs {
  std::string user_id;
};
KELDRIN_JSON_DECLARE(MfaBeginEnrollmentArgs)

struct MfaConfirmEnrollmentArgs {
  std::string user_id;
  std::string code;  // text: a leading zero is part of the code
};
KELDRIN_JSON_DECLARE(MfaConfirmEnrollmentArgs)

struct MfaDisableArgs {
  std::string user_id;
};
KELDRIN_JSON_DECLARE(MfaDisableArgs)

// A null inside `session_settings` clears that setting at the level; the record itself may
// not be null.
struct SetUserSessionSettingsArgs {
  std::string user_id;
  records::SessionSettings session_settings;
  std::string expected_updated_at;
};
KELDRIN_JSON_DECLARE(SetUserSessionSettingsArgs)

struct SetRoleSessionSettingsArgs {
  std::string role_id;
  records::SessionSettings session_settings;
  std::string expected_updated_at;
};
KELDRIN_JSON_DECLARE(SetRoleSessionSettingsArgs)

struct SetGeneralSessionSettingsArgs {
  records::GeneralSessionSettings session_settings;
};
KELDRIN_JSON_DECLARE(SetGeneralSessionSettingsArgs)

// A client's report that the host certificate it pins, or the host's address, changed. The
// fingerprints and the reason are taken as sent; the route records a reason it does not
// know as such.
struct ReportClientPinChangeArgs {
  std::string changed_at;
  std::optional<std::string> previous_fingerprint;  // none when nothing was pinned before
  std::string new_fingerprint;
  std::string host;
  std::string reason;
};
KELDRIN_JSON_DECLARE(ReportClientPinChangeArgs)

// The caller's own session, as the who-am-I route answers it.
struct WhoAmIResponse {
  std::string user_id;
  std::string username;
  std::string role;
  bool keep_session_on_close = false;
  // Whole seconds since the session was created; none when its creation time cannot be read.
  std::optional<std::int64_t> session_age_secs;
};
KELDRIN_JSON_DECLARE(WhoAmIResponse)

struct CreateAccessGroupArgs {
  std::string name;
  std::optional<std::string> description;  // none: a group without one
};
KELDRIN_JSON_DECLARE(CreateAccessGroupArgs)

struct UpdateAccessGroupArgs {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // none: the group is left without one
  std::string expected_updated_at;
};
KELDRIN_JSON_DECLARE(UpdateAccessGroupArgs)

struct DeleteAccessGroupArgs {
  std::string id;
};
KELDRIN_JSON_DECLARE(DeleteAccessGroupArgs)

struct ListUserGroupsArgs {
  std::string user_id;
};
KELDRIN_JSON_DECLARE(ListUserGroupsArgs)

// The lists replace the former membership whole; an empty list empties it.
struct SetPatientGroupsArgs {
  std::string patient_id;
  std::vector<std::string> group_ids;
};
KELDRIN_JSON_DECLARE(SetPatientGroupsArgs)

struct SetGroupUsersArgs {
  std::string group_id;
  std::vector<std::string> user_ids;
};
KELDRIN_JSON_DECLARE(SetGroupUsersArgs)

}  // namespace keldrin::api
