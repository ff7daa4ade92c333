#pragma once
// The checks that gate every desktop command and every host operation, answered from the
// live role policy and the compiled name tables without touching the database. Refusals
// are thrown as AppError with the exact messages below; the boolean checks answer false and
// leave the response to the caller. Safe on any thread; the allowing paths allocate nothing.

#include <optional>
#include <string_view>

#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/config/access_control_mode.hpp"

namespace keldrin::auth {

// The workstation's mode, as the settings file names it.
using AccessControlMode = config::AccessControlMode;

// The host's check of one operation for an authenticated caller: "whoami", "logout",
// "rename_username" and "get_session_permissions" pass; an unlisted name, a role without
// the name's permission, or a confined role and a name closed to it, do not.
bool permission_allows(const RolePolicy& policy, std::string_view role_id,
                       std::string_view operation) noexcept;

// The desktop's check of one command. `role_id` is the signed-in session's role, or nullopt
// when nobody is signed in. Throws AuthenticationError "Not authenticated" or
// AuthorizationError (an unmapped command, a role without the permission, a name closed to
// a role confined to access groups).
void check_command_access(AccessControlMode mode, std::optional<std::string_view> role_id,
                          std::string_view command, const RolePolicy& policy);

// true when the role holds view_all_patients or the name's restriction class is 0 to 3.
bool group_restricted_allows(const RolePolicy& policy, std::string_view role_id,
                             std::string_view name) noexcept;

// Outside role-based control, passes. Under it, the acting role must hold every permission
// of the target account's role; else AuthorizationError
// "cannot manage an account whose role holds permissions you do not hold".
void require_permission_if_role_based(AccessControlMode mode, const RolePolicy& policy,
                                      std::string_view acting_role_id,
                                      std::string_view target_role_id);

// Passes under role-based control; else ValidationError: the subject ("Adding a role", …)
// followed by the fixed explanation that this install has one shared account.
void require_role_based_access(AccessControlMode mode, std::string_view subject);

}  // namespace keldrin::auth
