#pragma once
// Keeps the live role policy in step with the `roles` table. Each load reads the whole
// catalog with one query, builds a new map outside every lock, and swaps it in; a load that
// fails empties the policy and leaves it denying, so no stale permission survives a failed
// reload. Loads of one process run one at a time, in the order they asked.

#include <cstdint>
#include <optional>

#include "keldrin/core/app_error.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::auth {

class RolePolicy;

// Removes manage_access_groups from every role whose id is not exactly "admin" (moving
// their updated_at) and answers how many rows changed. Idempotent. Throws DatabaseError.
std::uint64_t heal_admin_only_permission(db::Pool& pool);

// One catalog load. nullopt on success (serving); the load's error on failure (the policy is
// then empty and denying). Logs only the unknown-key warning; callers log the outcome in
// their own words (the scheduler's poll uses this).
std::optional<AppError> try_load_role_catalog(db::Pool& pool, RolePolicy& policy);

// Start-up: the heal (a failure is logged and skipped), then the load. Throws the load's
// error, leaving the policy empty and denying.
void init_role_policy(db::Pool& pool, RolePolicy& policy);

// Reload after a role write. Never throws: a failure is logged as an error event and leaves
// the policy denying; the write that asked for it keeps its own answer.
void load_role_catalog(db::Pool& pool, RolePolicy& policy);

}  // namespace keldrin::auth
