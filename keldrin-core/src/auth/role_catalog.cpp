#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/db/row_token.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

#include "auth/stored_permissions.hpp"
#include "keldrin/core/auth/permission.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::auth {
namespace {

constexpr std::string_view kCatalogQuery = "SELECT id, permissions FROM roles";

// One statement, so the rewrite of every role is atomic. A role that does not hold the key
// is not touched, which makes the heal idempotent; the moved updated_at makes an editor that
// was open across the start-up meet a conflict instead of saving the key back.
constexpr std::string_view kHealStatement =
    "UPDATE roles SET permissions = (SELECT json_group_array(value) FROM "
    "json_each(roles.permissions) WHERE value "
    "!= ?1), updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " WHERE id != ?2 AND EXISTS (SELECT 1 FROM "
    "json_each(roles.permissions) WHERE value = ?1)";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = util::get_logger("keldrin_core::auth::role_catalog");
  return instance;
}

RolePolicy::RoleMap read_catalog(db::Pool& pool, std::size_t& unknown_keys) {
  RolePolicy::RoleMap roles;
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(kCatalogQuery);
  while (statement.step()) {
    std::string id = statement.column<std::string>(0);
    const std::string stored = statement.column<std::string>(1);
    roles.insert_or_assign(std::move(id), detail::known_permissions(stored, &unknown_keys));
  }
  return roles;
}

// Fails closed: no permission of the previous catalog stays in force.
void empty_and_deny(RolePolicy& policy) {
  policy.lock_roles_for_write().roles().clear();
  policy.set_denying(true);
  policy.invalidate_access_scopes();
}

}  // namespace

std::uint64_t heal_admin_only_permission(db::Pool& pool) {
  return db::with_database_site("role_catalog::heal_admin_only_permission", [&] {
    db::Connection connection = pool.acquire();
    const std::int64_t changed = connection.execute(
        kHealStatement, permission_key(Permission::ManageAccessGroups), kAdminRoleId);
    return static_cast<std::uint64_t>(changed);
  });
}

std::optional<AppError> try_load_role_catalog(db::Pool& pool, RolePolicy& policy) {
  const RolePolicy::ReloadGuard reload = policy.lock_reload();
  RolePolicy::RoleMap roles;
  std::size_t unknown_keys = 0;
  try {
    roles = read_catalog(pool, unknown_keys);
  } catch (const AppError& failure) {
    empty_and_deny(policy);
    return db::map_database_error(failure, "role_catalog::try_load_role_catalog");
  } catch (...) {
    empty_and_deny(policy);
    throw;
  }
  if (unknown_keys > 0) {
    logger()->warn(
        "the role catalog holds permission keys this build does not know; they were ignored (the "
        "affected roles do "
        "not hold them here) unknown_permission_keys={}",
        unknown_keys);
  }
  {
    auto write = policy.lock_roles_for_write();
    write.roles() = std::move(roles);
  }
  policy.set_denying(false);
  policy.invalidate_access_scopes();
  return std::nullopt;
}

void init_role_policy(db::Pool& pool, RolePolicy& policy) {
  {
    // A failed heal is handled here, so the site below leaves it unconverted and a busy
    // warning names this function.
    db::DatabaseSiteScope site;
    try {
      const std::uint64_t healed = heal_admin_only_permission(pool);
      if (healed > 0)
        logger()->warn("admin-only permission removed from non-admin roles (F-7) roles={}", healed);
    } catch (const AppError& failure) {
      const AppError error = db::map_database_error(failure, "role_catalog::init_role_policy");
      // The load below may still succeed; the unhealed keys stay inert for non-admin roles.
      logger()->warn("admin-only permission heal skipped class={}", app_error_kind(error));
    }
  }
  if (auto failure = try_load_role_catalog(pool, policy)) throw std::move(*failure);
}

void load_role_catalog(db::Pool& pool, RolePolicy& policy) {
  if (const auto failure = try_load_role_catalog(pool, policy)) {
    logger()->error(
        "the role catalog changed but the live permission policy could not be reloaded; this "
        "process is denying "
        "role permissions until the next successful reload or restart error={}",
        failure->text());
  }
}

}  // namespace keldrin::auth
