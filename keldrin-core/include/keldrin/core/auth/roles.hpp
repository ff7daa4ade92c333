#pragma once
// The role catalog store: which roles exist, what they are called and which permission keys
// each one holds, with the checks that guard every role change. Five built-in roles are
// seeded by the schema; `admin` and `remote_viewer` are locked (is_system = 1) and never
// change. The store writes no audit entries; its callers do.
//
// A caller's permission set, in the checks below, is the effective set that the live role
// policy gives the caller's role: empty for a role the policy does not hold and for every
// role while the policy is denying after a failed reload.
//
// Every database failure is thrown as DatabaseError with the database layer's text. The
// writers reload the live policy as their comments say; a failed reload never changes their
// answer (it leaves the policy denying and is logged).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/accounts.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::auth {

class RolePolicy;

// A created role's display name holds at most this many characters (Unicode scalar values),
// which is what the role editors and lists are laid out for.
inline constexpr std::size_t kRoleNameMaxChars = 40;
// An unknown key is echoed in the message only this far (characters), so that a hostile
// request cannot make the answer arbitrarily long.
inline constexpr std::size_t kUnknownPermissionEchoChars = 32;

// Every role: locked roles first, then by lower-cased name (the id when there is no name).
std::vector<records::RoleRecord> list_role_records(db::Pool& pool);
// NotFound "Role not found".
records::RoleRecord role_by_id(db::Pool& pool, std::string_view role_id);

// ValidationError "Invalid role: <id>" when no role has this id.
void role_exists(db::Connection& executor, std::string_view role_id);
void role_exists(db::Pool& pool, std::string_view role_id);
// NotFound "Role not found"; ValidationError "This role is built in and cannot be changed or
// deleted." for a locked role.
void role_is_system(db::Connection& executor, std::string_view role_id);
// ValidationError "A role with this name already exists." when another role (other than
// `except_role_id`) has this name regardless of ASCII letter case.
void role_name_taken(db::Connection& executor, std::string_view name,
                     std::optional<std::string_view> except_role_id);

// The trimmed name to store. ValidationError "Role name cannot be empty" or
// "Role name must be at most 40 characters".
std::string check_role_name_length(std::string_view name);
// The keys to store: canonical, byte-ordered, each once. ValidationError
// "Unknown permission: <key>"; AuthorizationError "This permission is reserved for the
// built-in administrator role: manage_access_groups". The first offending key decides.
std::vector<std::string> check_role_permissions(std::span<const std::string> keys);
// A compact JSON array of the keys, e.g. ["search_view","use_ai"].
std::string serialize_role_permissions(std::span<const std::string> keys);

// The caller may grant only what it holds. ValidationError "Unknown permission: <first 32
// characters>"; AuthorizationError "cannot grant a permission you do not hold: <key>".
void check_grantable_permissions(const RolePolicy& policy, std::string_view caller_role_id,
                                 std::span<const std::string> keys);
// The caller may change or delete only a role whose known keys it all holds; else
// AuthorizationError "cannot manage a role that holds permissions you do not hold".
void check_manageable_role(const RolePolicy& policy, std::string_view caller_role_id,
                           std::span<const std::string> target_keys);

// Creates a clinic role with a new UUID id. A grant refusal is answered at once; after
// that, the live policy is reloaded whatever the outcome.
records::RoleRecord create_role_record(db::Pool& pool, RolePolicy& policy,
                                       std::string_view caller_role_id, std::string_view name,
                                       std::span<const std::string> keys);
// Renames and/or re-permissions a clinic role whose `updated_at` is still
// `expected_updated_at`; Conflict "This role was modified by another session. Please reload
// and try again." when it moved on. Refusals of the lookup, manage and grant checks are
// answered at once; after them, the live policy is reloaded whatever the outcome.
records::RoleRecord update_role_record(db::Pool& pool, RolePolicy& policy,
                                       std::string_view caller_role_id, std::string_view role_id,
                                       std::optional<std::string> name,
                                       std::optional<std::vector<std::string>> keys,
                                       std::string_view expected_updated_at);
// Deletes a clinic role that no account holds; reloads the live policy only after a
// successful delete.
void delete_role_record(db::Pool& pool, RolePolicy& policy, std::string_view caller_role_id,
                        std::string_view role_id);

}  // namespace keldrin::auth
