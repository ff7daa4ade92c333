#include "keldrin/core/auth/permission_policy.hpp"

#include <array>
#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/operation_permissions.hpp"

namespace keldrin::auth {
namespace {

// Every authenticated host caller may ask who it is, sign out, rename itself and read its
// own permissions; the desktop's exempt list is a different one (is_command_auth_exempt).
constexpr std::array<std::string_view, 4> kHostAlwaysAllowed = {
    "whoami", "logout", "rename_username", "get_session_permissions"};

bool always_allowed_on_host(std::string_view operation) noexcept {
  for (std::string_view name : kHostAlwaysAllowed) {
    if (name == operation) return true;
  }
  return false;
}

}  // namespace

bool group_restricted_allows(const RolePolicy& policy, std::string_view role_id,
                             std::string_view name) noexcept {
  if (role_has_permission(policy, role_id, Permission::ViewAllPatients)) return true;
  return group_restriction_class(name) < kRestrictionVaultWide;
}

bool permission_allows(const RolePolicy& policy, std::string_view role_id,
                       std::string_view operation) noexcept {
  if (always_allowed_on_host(operation)) return true;
  const auto permission = required_permission(operation);
  if (!permission) return false;
  if (!role_has_permission(policy, role_id, *permission)) return false;
  return group_restricted_allows(policy, role_id, operation);
}

void check_command_access(AccessControlMode mode, std::optional<std::string_view> role_id,
                          std::string_view command, const RolePolicy& policy) {
  switch (mode) {
    case AccessControlMode::None:
      return;
    case AccessControlMode::Password:
      if (!role_id) throw AppError::authentication("Not authenticated");
      return;
    case AccessControlMode::RoleBased:
      break;
  }
  if (!role_id) throw AppError::authentication("Not authenticated");
  if (is_command_auth_exempt(command)) return;

  const auto permission = required_permission(command);
  if (!permission) {
    throw AppError::authorization("command '" + std::string(command) +
                                  "' has no RBAC permission mapping; denied (fail-closed). Map it "
                                  "in `required_permission` or add it to "
                                  "`is_command_auth_exempt`.");
  }
  if (!role_has_permission(policy, *role_id, *permission)) {
    throw AppError::authorization("role '" + std::string(*role_id) +
                                  "' is not permitted to perform '" + std::string(command) + "'");
  }
  if (!group_restricted_allows(policy, *role_id, command)) {
    throw AppError::authorization(
        "This action is not available to an account restricted to access groups.");
  }
}

void require_permission_if_role_based(AccessControlMode mode, const RolePolicy& policy,
                                      std::string_view acting_role_id,
                                      std::string_view target_role_id) {
  if (mode != AccessControlMode::RoleBased) return;
  if (role_holds_all_permissions_of(policy, acting_role_id, target_role_id)) return;
  throw AppError::authorization(
      "cannot manage an account whose role holds permissions you do not hold");
}

void require_role_based_access(AccessControlMode mode, std::string_view subject) {
  if (mode == AccessControlMode::RoleBased) return;
  throw AppError::validation(std::string(subject) +
                             " requires role-based access control. This install signs in with a "
                             "single shared account, so it has exactly "
                             "one user and no roles to assign. An administrator can enable it on "
                             "the clinic's own computer, under Settings "
                             "→ Security.");
}

}  // namespace keldrin::auth
