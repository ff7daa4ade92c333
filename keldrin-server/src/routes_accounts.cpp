#include "keldrin/core/api/account_args.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/route_frame.hpp"

namespace keldrin::server {
namespace {

// The role-based-access phrases of the administration routes.
constexpr std::string_view kAddUserPhrase = "Adding a user account";
constexpr std::string_view kChangeRolePhrase = "Changing a user's role";
constexpr std::string_view kDeleteUserPhrase = "Deleting a user account";
constexpr std::string_view kAddRolePhrase = "Adding a role";
constexpr std::string_view kEditRolePhrase = "Editing a role";
constexpr std::string_view kDeleteRolePhrase = "Deleting a role";
constexpr std::string_view kAccessGroupsPhrase = "Managing access groups";

constexpr std::string_view kAccessGroupNotRecorded =
    "the access-group change was saved but could not be recorded; check the activity log";

// The caller's cover over the account it acts on; an unknown account skips the check and the
// operation reports it.
void require_target_account_covered(HostContext& host, const Session& caller,
                                    std::string_view user_id) {
  if (const auto role = load_target_user(host, user_id)) {
    require_target_role_covered(host, caller, *role);
  }
}

void notify_account_changed(HostContext& host, const std::string& user_id,
                            const std::optional<std::string>& role) {
  if (host.on_account_changed) host.on_account_changed(user_id, role);
}

// The audit row of a session-settings change, only when the level's values changed.
void audit_session_settings_change(HostContext& host, const Session& caller,
                                   std::string_view entity_type, std::string_view entity_id,
                                   const records::SessionSettingsChange& change) {
  if (change.before == change.after) return;
  const std::string details = auth::describe_session_settings_change(change);
  write_route_audit(host, caller, RouteAuditEntry{"update", entity_type, entity_id, {}, details});
}

std::string permission_count_details(std::string_view verb, const records::RoleRecord& role) {
  // No singular: one permission is also written "(1 permissions)".
  return std::string(verb) + " a role (" + std::to_string(role.permissions.size()) +
         " permissions)";
}

// The access-group routes' row: a change that stays stored without its row is reported, so
// the administrator knows the activity log misses it.
void audit_access_group_change(HostContext& host, const Session& caller,
                               const RouteAuditEntry& entry) {
  try {
    write_route_audit_timed(host, caller, entry);
  } catch (const AppError&) {
    throw AppError::validation(std::string(kAccessGroupNotRecorded));
  }
}

void register_user_routes(RouteTable& table) {
  add_api_route(
      table, "create_user",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::CreateUserArgs> body) {
        auto& args = body.value;
        require_role_based_access(host, kAddUserPhrase);
        require_target_role_covered(host, caller, args.role);
        const records::SessionSettings own = args.session_settings;
        const std::string role = args.role;
        auto created = scope.service->create_user(
            std::move(args.username), std::move(args.password), std::move(args.role), own);
        const std::string details = "created a user account (role: " + role + ")";
        write_route_audit(host, caller, RouteAuditEntry{"create", "user", created.id, {}, details});
        audit_session_settings_change(
            host, caller, "user", created.id,
            records::SessionSettingsChange{.level = records::SessionSettingsLevel::Account,
                                           .after = own});
        return created;
      });

  add_api_route(table, "update_user_role",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::UpdateUserRoleArgs> body) {
                  auto& args = body.value;
                  require_role_based_access(host, kChangeRolePhrase);
                  require_target_account_covered(host, caller, args.user_id);
                  require_target_role_covered(host, caller, args.role);
                  scope.service->update_user_role(args.user_id, args.role,
                                                  args.expected_updated_at);
                  const std::string details = "changed a user's role to " + args.role;
                  write_route_audit(host, caller,
                                    RouteAuditEntry{"update", "user", args.user_id, {}, details});
                  notify_account_changed(host, args.user_id, args.role);
                  return JsonNull{};
                });

  // No mode gate: the shared account of the simpler modes needs its password reset too.
  add_api_route(
      table, "reset_user_password",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::ResetUserPasswordArgs> body) {
        auto& args = body.value;
        require_target_account_covered(host, caller, args.user_id);
        scope.service->reset_user_password(args.user_id, std::move(args.new_password),
                                           args.expected_updated_at);
        write_route_audit(
            host, caller,
            RouteAuditEntry{"update", "user", args.user_id, {}, "reset a user's password"});
        notify_account_changed(host, args.user_id, std::nullopt);
        return JsonNull{};
      });

  add_api_route(
      table, "delete_user",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::DeleteUserArgs> body) {
        auto& args = body.value;
        require_role_based_access(host, kDeleteUserPhrase);
        require_target_account_covered(host, caller, args.user_id);
        if (args.user_id == caller.user_id) {
          throw AppError::validation("Cannot delete your own account");
        }
        scope.service->delete_user(args.user_id, args.expected_updated_at);
        write_route_audit(
            host, caller,
            RouteAuditEntry{"delete", "user", args.user_id, {}, "deleted a user account"});
        notify_account_changed(host, args.user_id, std::nullopt);
        return JsonNull{};
      });

  add_api_route(
      table, "rename_username",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         const Request& request) {
        // One answer for every body that does not read: the client shows one message, and
        // the reader's text would quote the body, which holds a password.
        api::RenameUsernameArgs args;
        try {
          args = json_body<api::RenameUsernameArgs>(request);
        } catch (const InputRejection&) {
          throw AppError::validation(std::string(api::kInvalidUsernameRenameRequest));
        }
        bool matched = false;
        {
          auto connection = host.pool->acquire();
          matched = auth::verify_user_password(connection, caller.user_id, args.password);
        }
        if (!matched) {
          write_route_audit(host, caller,
                            RouteAuditEntry{"access_denied",
                                            "system",
                                            {},
                                            {},
                                            "username rename refused (incorrect password)"});
          throw AppError::authentication("Current password is incorrect");
        }
        std::string renamed;
        try {
          renamed =
              scope.service->rename_username(caller.user_id, std::move(args.expected_username),
                                             std::move(args.username), std::move(args.password));
        } catch (const AppError& failure) {
          // Whether the name is taken, reserved or stale is not told: names of other
          // accounts must not be probed through this route.
          if (failure.kind() == ErrorKind::ValidationError ||
              failure.kind() == ErrorKind::Conflict) {
            throw AppError::validation("Username change refused");
          }
          throw;
        }
        write_route_audit(
            host, caller,
            RouteAuditEntry{"update", "user", caller.user_id, {}, "changed own username"});
        return renamed;
      });
}

void register_role_routes(RouteTable& table) {
  // The role operations take the caller's role and refuse to grant or touch permissions it
  // lacks, so these routes check no cover of their own.
  add_api_route(
      table, "create_role",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::CreateRoleArgs> body) {
        require_role_based_access(host, kAddRolePhrase);
        auto role = scope.service->create_role(caller.role, std::move(body.value.name),
                                               std::move(body.value.permissions));
        write_route_audit(
            host, caller,
            RouteAuditEntry{
                "create", "role", role.id, {}, permission_count_details("created", role)});
        return role;
      });

  add_api_route(
      table, "update_role",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::UpdateRoleArgs> body) {
        auto& args = body.value;
        require_role_based_access(host, kEditRolePhrase);
        auto role = scope.service->update_role(caller.role, std::move(args.role_id),
                                               std::move(args.name), std::move(args.permissions),
                                               std::move(args.expected_updated_at));
        write_route_audit(
            host, caller,
            RouteAuditEntry{
                "update", "role", role.id, {}, permission_count_details("updated", role)});
        return role;
      });

  add_api_route(table, "delete_role",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::DeleteRoleArgs> body) {
                  const std::string role_id = body.value.role_id;
                  require_role_based_access(host, kDeleteRolePhrase);
                  scope.service->delete_role(caller.role, role_id);
                  write_route_audit(
                      host, caller,
                      RouteAuditEntry{"delete", "role", role_id, {}, "deleted a role"});
                  return JsonNull{};
                });

  add_api_route(table, "set_user_session_settings",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::SetUserSessionSettingsArgs> body) {
                  auto& args = body.value;
                  require_target_account_covered(host, caller, args.user_id);
                  auto change = scope.service->set_user_session_settings(
                      args.user_id, args.session_settings, std::move(args.expected_updated_at));
                  audit_session_settings_change(host, caller, "user", args.user_id, change);
                  return change;
                });

  add_api_route(table, "set_role_session_settings",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::SetRoleSessionSettingsArgs> body) {
                  auto& args = body.value;
                  require_target_role_covered(host, caller, args.role_id);
                  auto change = scope.service->set_role_session_settings(
                      args.role_id, args.session_settings, std::move(args.expected_updated_at));
                  audit_session_settings_change(host, caller, "role", args.role_id, change);
                  return change;
                });

  add_api_route(table, "set_general_session_settings",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::SetGeneralSessionSettingsArgs> body) {
                  auto change =
                      scope.service->set_general_session_settings(body.value.session_settings);
                  audit_session_settings_change(host, caller, "system", "sessionSettings", change);
                  return change;
                });
}

void register_access_group_routes(RouteTable& table) {
  add_api_route(
      table, "create_access_group",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::CreateAccessGroupArgs> body) {
        require_role_based_access(host, kAccessGroupsPhrase);
        auto group = scope.service->create_access_group(std::move(body.value.name),
                                                        std::move(body.value.description));
        audit_access_group_change(
            host, caller,
            RouteAuditEntry{"create", "access_group", group.id, {}, "created an access group"});
        return group;
      });

  add_api_route(
      table, "update_access_group",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::UpdateAccessGroupArgs> body) {
        auto& args = body.value;
        require_role_based_access(host, kAccessGroupsPhrase);
        // A description left out (or null) leaves the group without one.
        auto group = scope.service->update_access_group(
            std::move(args.id), std::move(args.name),
            records::ClearableText(std::in_place, std::move(args.description)),
            std::move(args.expected_updated_at));
        audit_access_group_change(
            host, caller,
            RouteAuditEntry{"update", "access_group", group.id, {}, "renamed an access group"});
        return group;
      });

  add_api_route(table, "delete_access_group",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::DeleteAccessGroupArgs> body) {
                  const std::string id = body.value.id;
                  require_role_based_access(host, kAccessGroupsPhrase);
                  scope.service->delete_access_group(id);
                  audit_access_group_change(
                      host, caller,
                      RouteAuditEntry{"delete", "access_group", id, {}, "deleted an access group"});
                  return JsonNull{};
                });

  add_api_route(
      table, "set_group_users",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::SetGroupUsersArgs> body) {
        require_role_based_access(host, kAccessGroupsPhrase);
        auto group = scope.service->set_group_users(std::move(body.value.group_id),
                                                    std::move(body.value.user_ids));
        // Counts only: the stored members, not the ids sent.
        const std::string details =
            "set an access group's users (" + std::to_string(group.user_count) + " user(s))";
        audit_access_group_change(host, caller,
                                  RouteAuditEntry{"update", "access_group", group.id, {}, details});
        return group;
      });

  add_api_route(
      table, "set_patient_groups",
      [](HostContext& host, const RequestScope& scope, const Session& caller,
         JsonBody<api::SetPatientGroupsArgs> body) {
        const std::string patient_id = body.value.patient_id;
        require_role_based_access(host, kAccessGroupsPhrase);
        auto groups =
            scope.service->set_patient_groups(patient_id, std::move(body.value.group_ids));
        const std::string details =
            "set a patient's access groups (" + std::to_string(groups.size()) + " group(s))";
        audit_access_group_change(
            host, caller, RouteAuditEntry{"update", "access_group", {}, patient_id, details});
        return groups;
      });
}

}  // namespace

void register_account_routes(RouteTable& table) {
  register_user_routes(table);
  register_role_routes(table);
  register_access_group_routes(table);
}

}  // namespace keldrin::server
