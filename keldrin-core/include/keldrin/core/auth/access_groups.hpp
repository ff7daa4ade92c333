#pragma once
// Access groups: a role without view_all_patients reaches only the patients that share at
// least one group with its user. This is the store behind that rule (the group catalog and
// the user and patient memberships) and the lookups that decide whether a caller reaches a
// patient. A group name is clinic configuration, not patient data; memberships hold ids.
//
// Every database failure is thrown as DatabaseError with the database layer's text. The
// store keeps no state and takes no lock of its own; the scope cache that mirrors user
// memberships lives in the live role policy, and callers of replace_group_users and
// delete_group invalidate it once the operation has ended, whatever its outcome.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/auth/caller_scope.hpp"
#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/records/accounts.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::auth {

class RolePolicy;

// Limits of the value rules. The name and description limits are what the group editors
// are laid out for; the member limit keeps one request's statements and transaction small.
inline constexpr std::size_t kGroupNameMaxChars = 100;
inline constexpr std::size_t kGroupDescriptionMaxChars = 500;
inline constexpr std::size_t kGroupMembersMax = 5000;
inline constexpr std::size_t kMemberIdMaxBytes = 64;
// Patient ids per statement in patients_with_groups.
inline constexpr std::size_t kPatientIdChunk = 400;

enum class MemberKind { User, Group };

// ---- Checks ----
// The trimmed name. ValidationError "A group name is required.", "A group name may hold at
// most 100 characters.", "A group name may not contain control characters.".
std::string check_access_group_name(std::string_view name);
// The trimmed description, or nullopt when absent or blank. ValidationError "A group
// description may hold at most 500 characters.".
std::optional<std::string> check_access_group_description(
    std::optional<std::string_view> description);
// The trimmed ids, each once, first occurrence first. ValidationError "At most 5000 <kind>
// can be set at once." or "Invalid <kind> id." (kind "user" or "group").
std::vector<std::string> check_access_group_members(std::span<const std::string> ids,
                                                    MemberKind kind);
// "?, ?, ?" for n; one "?" for 0.
std::string in_list_placeholders(std::size_t n);

// ---- Catalog ----
// Ordered by name (NOCASE), then id; "userIds" filled.
std::vector<records::AccessGroup> list_groups(db::Pool& pool);
// NotFound "Access group not found".
records::AccessGroup get_group(db::Pool& pool, std::string_view group_id);
bool access_group_name_taken(db::Pool& pool, std::string_view name,
                             std::optional<std::string_view> except_group_id);
// ValidationError "An access group with this name already exists." and the check errors.
records::AccessGroup create_group(db::Pool& pool, std::string_view name,
                                  std::optional<std::string_view> description);
// `name`: absent keeps the stored name. `description`: absent keeps it, an engaged empty
// value clears it, a text sets it. NotFound before any value is checked; Conflict "This
// access group was changed by someone else. Reload and try again." when `updated_at` moved.
records::AccessGroup update_group(db::Pool& pool, std::string_view group_id,
                                  std::optional<std::string_view> name,
                                  const std::optional<std::optional<std::string>>& description,
                                  std::string_view expected_updated_at);
// Removes the group with its memberships. NotFound "Access group not found".
void delete_group(db::Pool& pool, std::string_view group_id);
// NotFound "Access group not found".
void access_group_exists(db::Connection& executor, std::string_view group_id);
void access_group_exists(db::Pool& pool, std::string_view group_id);

// ---- Memberships ----
// The list becomes the group's whole user membership. NotFound "Access group not found" or
// "User not found" (the first unknown id) change nothing.
records::AccessGroup replace_group_users(db::Pool& pool, std::string_view group_id,
                                         std::span<const std::string> user_ids);
// The list becomes the patient's whole group membership; answers the patient's groups.
// NotFound "Patient not found: <id>" or "Access group not found" change nothing.
std::vector<records::AccessGroup> replace_patient_groups(db::Pool& pool,
                                                         std::string_view patient_id,
                                                         std::span<const std::string> group_ids);
// Adds memberships; a group that no longer exists or a membership that exists is skipped.
void add_patient_to_groups(db::Pool& pool, std::string_view patient_id,
                           std::span<const std::string> group_ids);
std::vector<records::AccessGroup> list_groups_of_patient(db::Pool& pool,
                                                         std::string_view patient_id);
std::vector<records::AccessGroup> list_groups_of_user(db::Pool& pool, std::string_view user_id);
// Fills "userIds" (ascending) of every group of the list with one query.
void fill_user_ids(db::Pool& pool, std::vector<records::AccessGroup>& groups);

// ---- Reach ----
// The user's group ids, ascending, each once.
std::vector<std::string> group_ids_of_user(db::Pool& pool, std::string_view user_id);
// The patient belongs to at least one of the groups (false at once for none).
bool patient_in_groups(db::Pool& pool, std::string_view patient_id,
                       std::span<const std::string> group_ids);
// Those of the patients that belong to at least one of the groups.
std::set<std::string> patients_with_groups(db::Pool& pool, std::span<const std::string> patient_ids,
                                           std::span<const std::string> group_ids);
// The document's patient, or nullopt when no document has this id.
std::optional<std::string> patient_of_document(db::Pool& pool, std::string_view document_id);
// The relation's (source, target) patients, or nullopt when no relation has this id.
std::optional<std::pair<std::string, std::string>> patients_of_relation(
    db::Pool& pool, std::string_view relation_id);
// The caller's reach through the live policy's scope cache; a miss reads group_ids_of_user.
CallerScope resolve_caller_scope(const RolePolicy& policy, db::Pool& pool, std::string_view user_id,
                                 std::string_view role_id);
// An unrestricted caller passes; otherwise the patient must share a group with the caller,
// else NotFound "Patient not found: <id>", the same answer as for a patient that does not
// exist, so a confined caller learns nothing about patients outside its reach.
void check_patient_in_caller_groups(db::Pool& pool, const CallerScope& scope,
                                    std::string_view patient_id);

// The account signed in on this workstation.
struct SignedInCaller {
  std::string_view user_id;
  std::string_view role_id;
};
// The reach of the workstation's own session: unrestricted outside role-based control, no
// patient when nobody is signed in, else resolve_caller_scope.
CallerScope desktop_session_scope(config::AccessControlMode mode,
                                  std::optional<SignedInCaller> session, const RolePolicy& policy,
                                  db::Pool& pool);
// Whether a stored picture or document of the patient may be served to the workstation's
// session. Any failure on the way answers false.
bool asset_patient_allowed(config::AccessControlMode mode, std::optional<SignedInCaller> session,
                           const RolePolicy& policy, db::Pool& pool,
                           std::string_view patient_id) noexcept;

}  // namespace keldrin::auth
