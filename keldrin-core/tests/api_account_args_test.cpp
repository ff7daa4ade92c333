#include "keldrin/core/api/account_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api_test_helpers.hpp"
#include "keldrin/core/api/job_args.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/records/audit.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::api {
namespace {

using testing::BodyCase;
using testing::check_bodies;
using testing::client_round_trip;
using testing::read_back;

TEST(AccountArgs, BodiesReadAsTheHostTakesThem) {
  const std::vector<BodyCase> cases = {
      // Sign-in: the user name and the code are optional, the password is not.
      {"AuthenticateArgs", read_back<AuthenticateArgs>, R"({"password":"pw"})",
       R"({"username":null,"password":"pw","totpCode":null})"},
      {"AuthenticateArgs", read_back<AuthenticateArgs>, R"({"password":"pw","totpCode":null})",
       R"({"username":null,"password":"pw","totpCode":null})"},
      {"AuthenticateArgs", read_back<AuthenticateArgs>, R"({"username":"ann"})",
       "refused: missing field `password` at line 1 column 18"},
      {"AuthenticateArgs", read_back<AuthenticateArgs>, R"([null,"pw"])",
       R"({"username":null,"password":"pw","totpCode":null})"},
      {"AuthenticateArgs", read_back<AuthenticateArgs>, R"(["ann","pw","012345"])",
       R"({"username":"ann","password":"pw","totpCode":"012345"})"},
      // The user name has no default in the array form: an empty array fails at it.
      {"AuthenticateArgs", read_back<AuthenticateArgs>, "[]",
       "refused: invalid length 0, expected struct AuthenticateArgs with 3 elements at line 1 "
       "column 2"},
      // The defaulted user name counts: the array ends before the password, at index 1.
      {"VerifyPasswordArgs", read_back<VerifyPasswordArgs>, "[]",
       "refused: invalid length 1, expected struct VerifyPasswordArgs with 2 elements at line 1 "
       "column 2"},
      {"VerifyPasswordArgs", read_back<VerifyPasswordArgs>, R"({"password":"pw"})",
       R"({"username":null,"password":"pw"})"},
      {"RenameUsernameArgs", read_back<RenameUsernameArgs>, "{}",
       "refused: missing field `expectedUsername` at line 1 column 2"},
      {"RenameUsernameArgs", read_back<RenameUsernameArgs>,
       R"({"expectedUsername":"a","username":"b"})",
       "refused: missing field `password` at line 1 column 39"},
      {"ResetUserPasswordArgs", read_back<ResetUserPasswordArgs>,
       R"({"userId":"u","newPassword":"n"})",
       "refused: missing field `expectedUpdatedAt` at line 1 column 32"},
      // A repeated key is refused at the key, before its value, even when the values agree.
      {"MfaConfirmEnrollmentArgs", read_back<MfaConfirmEnrollmentArgs>,
       R"({"userId":"u","code":"1","code":"1"})",
       "refused: duplicate field `code` at line 1 column 31"},
      {"MfaConfirmEnrollmentArgs", read_back<MfaConfirmEnrollmentArgs>,
       R"({"userId":"u","code":"1","code":)",
       "refused: duplicate field `code` at line 1 column 31"},
      {"MfaConfirmEnrollmentArgs", read_back<MfaConfirmEnrollmentArgs>,
       R"({"userId":"u","code":123456})",
       "refused: code: invalid type: integer `123456`, expected a string at line 1 column 27"},
      {"MfaDisableArgs", read_back<MfaDisableArgs>, R"({"userId":"u","extra":[1,{"a":2}]})",
       R"({"userId":"u"})"},
      {"MfaDisableArgs", read_back<MfaDisableArgs>, R"({"userid":"u"})",
       "refused: missing field `userId` at line 1 column 14"},
      {"MfaBeginEnrollmentArgs", read_back<MfaBeginEnrollmentArgs>, "[]",
       "refused: invalid length 0, expected struct MfaBeginEnrollmentArgs with 1 element at line "
       "1 column 2"},
      // Accounts: settings may be left out or empty, never null or an unknown duration.
      {"CreateUserArgs", read_back<CreateUserArgs>, R"({"username":"u","password":"p","role":"r"})",
       R"({"username":"u","password":"p","role":"r",)"
       R"("sessionSettings":{"duration":null,"keepSessionOnClose":null}})"},
      {"CreateUserArgs", read_back<CreateUserArgs>,
       R"(["u","p","r",{"duration":{"eightHours":null}}])",
       R"({"username":"u","password":"p","role":"r",)"
       R"("sessionSettings":{"duration":"eightHours","keepSessionOnClose":null}})"},
      {"CreateUserArgs", read_back<CreateUserArgs>,
       R"({"username":"u","password":"p","role":"r","sessionSettings":null})",
       "refused: sessionSettings: invalid type: null, expected struct SessionSettingsLevel at line "
       "1 "
       "column 64"},
      {"CreateUserArgs", read_back<CreateUserArgs>,
       R"({"username":"u","password":"p","role":"r","sessionSettings":{"duration":"OneHour"}})",
       "refused: sessionSettings.duration: unknown variant `OneHour`, expected one of "
       "`fifteenMinutes`, `oneHour`, "
       "`fourHours`, `eightHours`, `untilHostStops` at line 1 column 81"},
      {"CreateUserArgs", read_back<CreateUserArgs>, R"(["u","p"])",
       "refused: invalid length 2, expected struct CreateUserArgs with 4 elements at line 1 "
       "column 9"},
      {"DeleteUserArgs", read_back<DeleteUserArgs>, R"({"userId":"u","expectedUpdatedAt":null})",
       R"({"userId":"u","expectedUpdatedAt":null})"},
      {"DeleteUserArgs", read_back<DeleteUserArgs>, R"(["u",null])",
       R"({"userId":"u","expectedUpdatedAt":null})"},
      {"DeleteUserArgs", read_back<DeleteUserArgs>, R"(["u"])",
       "refused: invalid length 1, expected struct DeleteUserArgs with 2 elements at line 1 "
       "column 5"},
      // Roles: name and permissions left out or null both keep what is stored.
      {"UpdateRoleArgs", read_back<UpdateRoleArgs>, R"({"roleId":"r","expectedUpdatedAt":"t"})",
       R"({"roleId":"r","name":null,"permissions":null,"expectedUpdatedAt":"t"})"},
      {"UpdateRoleArgs", read_back<UpdateRoleArgs>,
       R"({"roleId":"r","name":null,"permissions":null,"expectedUpdatedAt":"t"})",
       R"({"roleId":"r","name":null,"permissions":null,"expectedUpdatedAt":"t"})"},
      {"UpdateRoleArgs", read_back<UpdateRoleArgs>, R"(["r",null,["a"]])",
       "refused: invalid length 3, expected struct UpdateRoleArgs with 4 elements at line 1 "
       "column 16"},
      {"UpdateRoleArgs", read_back<UpdateRoleArgs>, R"({"expectedUpdatedAt":"t"})",
       "refused: missing field `roleId` at line 1 column 25"},
      {"CreateRoleArgs", read_back<CreateRoleArgs>, R"({"name":"n","permissions":null})",
       "refused: permissions: invalid type: null, expected a sequence at line 1 column 30"},
      // Session settings at the three levels.
      {"SetGeneralSessionSettingsArgs", read_back<SetGeneralSessionSettingsArgs>,
       R"({"sessionSettings":{"duration":"oneHour","keepSessionOnClose":true}})",
       R"({"sessionSettings":{"duration":"oneHour","keepSessionOnClose":true}})"},
      {"SetGeneralSessionSettingsArgs", read_back<SetGeneralSessionSettingsArgs>,
       R"({"sessionSettings":{"duration":"oneHour"}})",
       "refused: sessionSettings: missing field `keepSessionOnClose` at line 1 column 41"},
      {"SetGeneralSessionSettingsArgs", read_back<SetGeneralSessionSettingsArgs>,
       R"({"sessionSettings":{"duration":{"eightHours":null},"keepSessionOnClose":false}})",
       R"({"sessionSettings":{"duration":"eightHours","keepSessionOnClose":false}})"},
      {"SetGeneralSessionSettingsArgs", read_back<SetGeneralSessionSettingsArgs>,
       R"({"sessionSettings":{"duration":3,"keepSessionOnClose":false}})",
       "refused: sessionSettings.duration: expected value at line 1 column 32"},
      // Only the first value of a body is read.
      {"SetGeneralSessionSettingsArgs", read_back<SetGeneralSessionSettingsArgs>,
       R"({"sessionSettings":["untilHostStops",true]} and then {"x")",
       R"({"sessionSettings":{"duration":"untilHostStops","keepSessionOnClose":true}})"},
      {"SetGeneralSessionSettingsArgs", read_back<SetGeneralSessionSettingsArgs>, "{}",
       "refused: missing field `sessionSettings` at line 1 column 2"},
      {"SetRoleSessionSettingsArgs", read_back<SetRoleSessionSettingsArgs>,
       R"({"roleId":"r","sessionSettings":{"keepSessionOnClose":false},"expectedUpdatedAt":"t"})",
       R"({"roleId":"r","sessionSettings":{"duration":null,"keepSessionOnClose":false},)"
       R"("expectedUpdatedAt":"t"})"},
      {"SetRoleSessionSettingsArgs", read_back<SetRoleSessionSettingsArgs>,
       R"({"roleId":"r","sessionSettings":null,"expectedUpdatedAt":"t"})",
       "refused: sessionSettings: invalid type: null, expected struct SessionSettingsLevel at line "
       "1 "
       "column 36"},
      {"SetUserSessionSettingsArgs", read_back<SetUserSessionSettingsArgs>,
       R"({"userId":"u","expectedUpdatedAt":"t"})",
       "refused: missing field `sessionSettings` at line 1 column 38"},
      {"SetUserSessionSettingsArgs", read_back<SetUserSessionSettingsArgs>, R"(["u",[],"t"])",
       R"({"userId":"u","sessionSettings":{"duration":null,"keepSessionOnClose":null},)"
       R"("expectedUpdatedAt":"t"})"},
      // The pin report: the earlier fingerprint may be absent, an unknown reason is taken.
      {"ReportClientPinChangeArgs", read_back<ReportClientPinChangeArgs>,
       R"({"changedAt":"c","newFingerprint":"n","host":"h","reason":"renamed"})",
       R"({"changedAt":"c","previousFingerprint":null,"newFingerprint":"n","host":"h",)"
       R"("reason":"renamed"})"},
      {"ReportClientPinChangeArgs", read_back<ReportClientPinChangeArgs>,
       R"({"changedAt":"c","newFingerprint":"n","reason":"unreachable"})",
       "refused: missing field `host` at line 1 column 61"},
      {"ReportClientPinChangeArgs", read_back<ReportClientPinChangeArgs>, R"(["c"])",
       "refused: invalid length 1, expected struct ReportClientPinChangeArgs with 5 elements at "
       "line 1 column 5"},
      {"ReportClientPinChangeArgs", read_back<ReportClientPinChangeArgs>, R"(["c",null,"n","h"])",
       "refused: invalid length 4, expected struct ReportClientPinChangeArgs with 5 elements at "
       "line 1 column 18"},
      // Access groups.
      {"CreateAccessGroupArgs", read_back<CreateAccessGroupArgs>, R"(["n"])",
       R"({"name":"n","description":null})"},
      {"UpdateAccessGroupArgs", read_back<UpdateAccessGroupArgs>,
       R"({"id":"g","name":"n","expectedUpdatedAt":"t"})",
       R"({"id":"g","name":"n","description":null,"expectedUpdatedAt":"t"})"},
      {"UpdateAccessGroupArgs", read_back<UpdateAccessGroupArgs>, R"(["g","n",null])",
       "refused: invalid length 3, expected struct UpdateAccessGroupArgs with 4 elements at line "
       "1 column 14"},
      {"UpdateAccessGroupArgs", read_back<UpdateAccessGroupArgs>,
       R"({"id":"g","expectedUpdatedAt":"t"})",
       "refused: missing field `name` at line 1 column 34"},
      {"SetGroupUsersArgs", read_back<SetGroupUsersArgs>, R"({"groupId":"g","userIds":[]})",
       R"({"groupId":"g","userIds":[]})"},
      {"SetGroupUsersArgs", read_back<SetGroupUsersArgs>, R"({"groupId":"g"})",
       "refused: missing field `userIds` at line 1 column 15"},
      {"SetGroupUsersArgs", read_back<SetGroupUsersArgs>, R"({"groupId":"g","userIds":["a",7]})",
       "refused: userIds[1]: invalid type: integer `7`, expected a string at line 1 column 31"},
      {"SetPatientGroupsArgs", read_back<SetPatientGroupsArgs>, R"(["p",["g1","g2"]])",
       R"({"patientId":"p","groupIds":["g1","g2"]})"},
      {"ListUserGroupsArgs", read_back<ListUserGroupsArgs>, R"("u")",
       R"(refused: invalid type: string "u", expected struct ListUserGroupsArgs at line 1 column 3)"},
      {"DeleteAccessGroupArgs", read_back<DeleteAccessGroupArgs>, R"({"id":"g"})", R"({"id":"g"})"},
      // Jobs and the restore.
      {"ListMyJobsArgs", read_back<ListMyJobsArgs>, "{}", R"({"activeOnly":false})"},
      {"ListMyJobsArgs", read_back<ListMyJobsArgs>, "[]", R"({"activeOnly":false})"},
      {"ListMyJobsArgs", read_back<ListMyJobsArgs>, R"({"activeOnly":true,"page":2})",
       R"({"activeOnly":true})"},
      {"ListMyJobsArgs", read_back<ListMyJobsArgs>, R"({"activeOnly":null})",
       "refused: activeOnly: invalid type: null, expected a boolean at line 1 column 18"},
      {"JobIdArgs", read_back<JobIdArgs>, R"(["j"])", R"({"id":"j"})"},
      {"RestoreBackupArgs", read_back<RestoreBackupArgs>, R"({"backupName":"b","x":{"y":[]}})",
       R"({"backupName":"b"})"},
      // The audit search: five filters to be given in the array form, four that may be left off.
      {"AuditSearchRequest", read_back<records::AuditSearchRequest>, "{}",
       R"({"userId":null,"patientId":null,"action":null,"dateFrom":null,"dateTo":null,)"
       R"("limit":null,"offset":null,"forExport":false,"cursor":null})"},
      {"AuditSearchRequest", read_back<records::AuditSearchRequest>, "[null,null,null,null,null]",
       R"({"userId":null,"patientId":null,"action":null,"dateFrom":null,"dateTo":null,)"
       R"("limit":null,"offset":null,"forExport":false,"cursor":null})"},
      {"AuditSearchRequest", read_back<records::AuditSearchRequest>, "[null,null]",
       "refused: invalid length 2, expected struct AuditSearchRequest with 9 elements at line 1 "
       "column 11"},
      {"AuditSearchRequest", read_back<records::AuditSearchRequest>, R"({"limit":12.5})",
       "refused: limit: invalid type: floating point `12.5`, expected i64 at line 1 column 13"},
      {"AuditSearchRequest", read_back<records::AuditSearchRequest>,
       R"({"limit":-5,"forExport":true})",
       R"({"userId":null,"patientId":null,"action":null,"dateFrom":null,"dateTo":null,)"
       R"("limit":-5,"offset":null,"forExport":true,"cursor":null})"},
      {"AuditSearchRequest", read_back<records::AuditSearchRequest>, R"({"forExport":null})",
       "refused: forExport: invalid type: null, expected a boolean at line 1 column 17"},
  };
  check_bodies(cases);
}

TEST(AccountArgs, AnUndecodableRenameBodyIsOneValidationError) {
  const RenameUsernameArgs args = read_rename_username_body(
      R"({"expectedUsername":"old","username":"new","password":"secret"})");
  EXPECT_EQ(args.expected_username, "old");
  EXPECT_EQ(args.username, "new");
  EXPECT_EQ(args.password, "secret");
  for (std::string_view body :
       {R"({"expectedUsername":"old","username":"new"})", "",
        R"({"expectedUsername":"a","username":"b","password":7})", R"(["a","b"])", "not json"}) {
    try {
      read_rename_username_body(body);
      ADD_FAILURE() << "read " << body;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError) << body;
      EXPECT_EQ(error.message(), "Invalid username rename request") << body;
    }
  }
}

TEST(AccountAnswers, WrittenWithEveryKeyInOrder) {
  WhoAmIResponse who{"u1", "ann", "admin", true, std::nullopt};
  records::UserSummary user;
  user.id = "u1";
  user.username = "ann";
  user.role = "admin";
  user.created_at = "c";
  user.updated_at = "t";
  records::UserSummary resolved = user;
  resolved.mfa_enabled = true;
  resolved.session_settings.duration = records::SessionDuration::FourHours;
  resolved.effective_session_settings =
      records::EffectiveSessionSettings{records::SessionDuration::FourHours,
                                        records::SessionSettingsLevel::Account,
                                        false,
                                        records::SessionSettingsLevel::Role,
                                        {}};
  records::RoleRecord role;
  role.id = "assistant";
  role.is_system = true;
  role.permissions = {"patients.read"};
  role.created_at = "c";
  role.updated_at = "t";
  records::AccessGroup group;
  group.id = "g";
  group.name = "North";
  group.created_at = "c";
  group.updated_at = "t";
  records::SessionSettingsChange change;
  change.level = records::SessionSettingsLevel::Role;
  change.after.keep_session_on_close = true;
  change.accounts_concerned = 3;
  change.sessions_closed = 18446744073709551615u;
  records::AuthOutcome outcome{{"u1", "ann", "admin"}, "ab12", false};
  records::AuditSearchResponse page;
  page.entries.push_back(records::AuditEntry{"e1", std::nullopt, std::nullopt, "login", "session",
                                             std::nullopt, std::nullopt, std::nullopt, "c"});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {client_round_trip(who),
       R"({"userId":"u1","username":"ann","role":"admin","keepSessionOnClose":true,)"
       R"("sessionAgeSecs":null})"},
      {client_round_trip(WhoAmIResponse{"u1", "ann", "admin", false, -4}),
       R"({"userId":"u1","username":"ann","role":"admin","keepSessionOnClose":false,)"
       R"("sessionAgeSecs":-4})"},
      {client_round_trip(user),
       R"({"id":"u1","username":"ann","role":"admin","createdAt":"c","updatedAt":"t",)"
       R"("mfaEnabled":false,"sessionSettings":{"duration":null,"keepSessionOnClose":null},)"
       R"("effectiveSessionSettings":null})"},
      {client_round_trip(resolved),
       R"({"id":"u1","username":"ann","role":"admin","createdAt":"c","updatedAt":"t",)"
       R"("mfaEnabled":true,"sessionSettings":{"duration":"fourHours","keepSessionOnClose":null},)"
       R"("effectiveSessionSettings":{"duration":"fourHours","durationSource":"account",)"
       R"("keepSessionOnClose":false,"keepSessionOnCloseSource":"role"}})"},
      {client_round_trip(role),
       R"({"id":"assistant","name":null,"permissions":["patients.read"],"isSystem":true,)"
       R"("userCount":0,"createdAt":"c","updatedAt":"t",)"
       R"("sessionSettings":{"duration":null,"keepSessionOnClose":null},)"
       R"("effectiveSessionSettings":null})"},
      {client_round_trip(group),
       R"({"id":"g","name":"North","description":null,"createdAt":"c","updatedAt":"t",)"
       R"("userCount":0,"patientCount":0,"userIds":[]})"},
      {client_round_trip(change),
       R"({"level":"role","before":{"duration":null,"keepSessionOnClose":null},)"
       R"("after":{"duration":null,"keepSessionOnClose":true},"accountsConcerned":3,)"
       R"("sessionsClosed":18446744073709551615})"},
      {client_round_trip(outcome),
       R"({"session":{"userId":"u1","username":"ann","role":"admin"},"token":"ab12",)"
       R"("keepSessionOnClose":false})"},
      {client_round_trip(records::MfaEnrollment{"JBSWY3DP", "otpauth://totp/Keldrin:ann"}),
       R"({"secret":"JBSWY3DP","otpauthUri":"otpauth://totp/Keldrin:ann"})"},
      {client_round_trip(page),
       R"({"entries":[{"id":"e1","userId":null,"username":null,"action":"login",)"
       R"("entityType":"session","entityId":null,"patientId":null,"details":null,)"
       R"("createdAt":"c"}],"total":0,"nextCursor":null})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace keldrin::api
