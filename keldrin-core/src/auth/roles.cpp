#include "keldrin/core/auth/roles.hpp"
#include "keldrin/core/db/row_token.hpp"

#include <algorithm>

#include "auth/stored_permissions.hpp"
#include "auth/text_rules.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/permission.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/json_writer.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::auth {
namespace {

// Both reads run this select and a suffix of their own (the trailing blank is part of it).
constexpr std::string_view kRoleSelect =
    "SELECT r.id AS id, r.name AS name, r.permissions AS permissions, r.is_system AS is_system, "
    "COUNT(u.id) AS "
    "user_count, r.created_at AS created_at, r.updated_at AS updated_at, r.session_idle_secs AS "
    "session_idle_secs, r.keep_session_on_close AS keep_session_on_close FROM roles r LEFT JOIN "
    "users u ON "
    "u.role = r.id ";
constexpr std::string_view kListSuffix =
    " GROUP BY r.id ORDER BY r.is_system DESC, LOWER(IFNULL(r.name, r.id))";
constexpr std::string_view kByIdSuffix = " WHERE r.id = ? GROUP BY r.id";

constexpr std::string_view kRoleExists = "SELECT EXISTS(SELECT 1 FROM roles WHERE id = ?)";
constexpr std::string_view kRoleIsSystem = "SELECT is_system FROM roles WHERE id = ?";
constexpr std::string_view kRoleNameTaken =
    "SELECT EXISTS(SELECT 1 FROM roles WHERE LOWER(name) = LOWER(?) AND id <> IFNULL(?, ''))";
constexpr std::string_view kInsertRole =
    "INSERT INTO roles (id, name, permissions, is_system) VALUES (?, ?, ?, 0)";
constexpr std::string_view kUpdateRole =
    "UPDATE roles SET name = COALESCE(?, name), permissions = COALESCE(?, permissions), updated_at "
    "= " KELDRIN_SQL_NEXT_UPDATED_AT " WHERE id = ? AND updated_at = ?";
constexpr std::string_view kCountUsersOfRole = "SELECT COUNT(*) FROM users WHERE role = ?";
constexpr std::string_view kDeleteRole = "DELETE FROM roles WHERE id = ?";

constexpr std::string_view kRoleNotFound = "Role not found";
constexpr std::string_view kRoleNameExists = "A role with this name already exists.";
constexpr std::string_view kBuiltInRole = "This role is built in and cannot be changed or deleted.";
constexpr std::string_view kRoleModified =
    "This role was modified by another session. Please reload and try again.";

std::string sql(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

records::RoleRecord read_role_row(const db::Statement& row) {
  records::RoleRecord role;
  role.id = row.column<std::string>(0);
  role.name = row.column<std::optional<std::string>>(1);
  role.permissions = detail::known_permissions(row.column<std::string>(2)).keys();
  role.is_system = row.column<bool>(3);
  role.user_count = row.column<std::int64_t>(4);
  role.created_at = row.column<std::string>(5);
  role.updated_at = row.column<std::string>(6);
  if (const auto seconds = row.column<std::optional<std::int64_t>>(7)) {
    role.session_settings.duration = duration_from_seconds(*seconds);
  }
  if (const auto keep = row.column<std::optional<std::int64_t>>(8)) {
    role.session_settings.keep_session_on_close = *keep == 1;
  }
  return role;
}

PermissionSet caller_permissions(const RolePolicy& policy, std::string_view caller_role_id) {
  return policy.role_policy_read_guard(caller_role_id).value_or(PermissionSet{});
}

bool row_exists(db::Connection& connection, std::string_view role_id) {
  return connection.query_one<bool>(kRoleExists, role_id);
}

// Runs a write's steps and reloads the live policy afterwards whatever they answered; the
// reload's outcome never replaces the write's own answer.
template <class Fn>
auto then_reload(db::Pool& pool, RolePolicy& policy, Fn&& steps) -> decltype(steps()) {
  try {
    auto result = steps();
    load_role_catalog(pool, policy);
    return result;
  } catch (const AppError&) {
    load_role_catalog(pool, policy);
    throw;
  }
}

}  // namespace

std::vector<records::RoleRecord> list_role_records(db::Pool& pool) {
  return db::with_database_site("roles::list_role_records", [&] {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(sql(kRoleSelect, kListSuffix));
    std::vector<records::RoleRecord> roles;
    while (statement.step()) roles.push_back(read_role_row(statement));
    return roles;
  });
}

records::RoleRecord role_by_id(db::Pool& pool, std::string_view role_id) {
  return db::with_database_site("roles::role_by_id", [&] {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(sql(kRoleSelect, kByIdSuffix));
    statement.bind(1, role_id);
    if (!statement.step()) throw AppError::not_found(std::string(kRoleNotFound));
    return read_role_row(statement);
  });
}

void role_exists(db::Connection& executor, std::string_view role_id) {
  db::with_database_site("roles::role_exists", [&] {
    if (!row_exists(executor, role_id))
      throw AppError::validation("Invalid role: " + std::string(role_id));
  });
}

void role_exists(db::Pool& pool, std::string_view role_id) {
  db::with_database_site("roles::role_exists", [&] {
    db::Connection connection = pool.acquire();
    role_exists(connection, role_id);
  });
}

void role_is_system(db::Connection& executor, std::string_view role_id) {
  db::with_database_site("roles::role_is_system", [&] {
    const auto is_system = executor.query_optional<bool>(kRoleIsSystem, role_id);
    if (!is_system) throw AppError::not_found(std::string(kRoleNotFound));
    if (*is_system) throw AppError::validation(std::string(kBuiltInRole));
  });
}

void role_name_taken(db::Connection& executor, std::string_view name,
                     std::optional<std::string_view> except_role_id) {
  db::with_database_site("roles::role_name_taken", [&] {
    if (executor.query_one<bool>(kRoleNameTaken, name, except_role_id)) {
      throw AppError::validation(std::string(kRoleNameExists));
    }
  });
}

std::string check_role_name_length(std::string_view name) {
  const std::string_view trimmed = detail::trim_white_space(name);
  if (trimmed.empty()) throw AppError::validation("Role name cannot be empty");
  if (util::count_scalar_values(trimmed) > kRoleNameMaxChars) {
    throw AppError::validation("Role name must be at most " + std::to_string(kRoleNameMaxChars) +
                               " characters");
  }
  return std::string(trimmed);
}

std::vector<std::string> check_role_permissions(std::span<const std::string> keys) {
  PermissionSet set;
  for (const std::string& key : keys) {
    const auto permission = permission_from_key(key);
    if (!permission) throw AppError::validation("Unknown permission: " + key);
    if (*permission == Permission::ManageAccessGroups) {
      throw AppError::authorization(
          "This permission is reserved for the built-in administrator role: manage_access_groups");
    }
    set.insert(*permission);
  }
  return set.keys();
}

std::string serialize_role_permissions(std::span<const std::string> keys) {
  std::string text;
  json::Writer writer(text);
  writer.begin_array();
  for (const std::string& key : keys) writer.string(key);
  writer.end_array();
  return text;
}

void check_grantable_permissions(const RolePolicy& policy, std::string_view caller_role_id,
                                 std::span<const std::string> keys) {
  const PermissionSet held = caller_permissions(policy, caller_role_id);
  for (const std::string& key : keys) {
    const auto permission = permission_from_key(key);
    if (!permission) {
      throw AppError::validation("Unknown permission: " + std::string(detail::first_chars(
                                                              key, kUnknownPermissionEchoChars)));
    }
    if (!held.contains(*permission)) {
      throw AppError::authorization("cannot grant a permission you do not hold: " + key);
    }
  }
}

void check_manageable_role(const RolePolicy& policy, std::string_view caller_role_id,
                           std::span<const std::string> target_keys) {
  const PermissionSet held = caller_permissions(policy, caller_role_id);
  for (const std::string& key : target_keys) {
    const auto permission = permission_from_key(key);
    if (permission && !held.contains(*permission)) {
      throw AppError::authorization("cannot manage a role that holds permissions you do not hold");
    }
  }
}

records::RoleRecord create_role_record(db::Pool& pool, RolePolicy& policy,
                                       std::string_view caller_role_id, std::string_view name,
                                       std::span<const std::string> keys) {
  return db::with_database_site("roles::create_role_record", [&] {
    check_grantable_permissions(policy, caller_role_id, keys);

    return then_reload(pool, policy, [&] {
      const std::string trimmed = check_role_name_length(name);
      const std::vector<std::string> stored_keys = check_role_permissions(keys);
      const std::string permissions_json = serialize_role_permissions(stored_keys);
      const std::string id = util::new_uuid_v4();
      {
        db::Connection connection = pool.acquire();
        db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
        role_name_taken(connection, trimmed, std::nullopt);
        try {
          connection.execute(kInsertRole, id, trimmed, permissions_json);
        } catch (const AppError& error) {
          // The index is the last guard against a writer in another process.
          if (db::is_unique_violation(error))
            throw AppError::validation(std::string(kRoleNameExists));
          throw;
        }
        transaction.commit();
      }
      return role_by_id(pool, id);
    });
  });
}

records::RoleRecord update_role_record(db::Pool& pool, RolePolicy& policy,
                                       std::string_view caller_role_id, std::string_view role_id,
                                       std::optional<std::string> name,
                                       std::optional<std::vector<std::string>> keys,
                                       std::string_view expected_updated_at) {
  return db::with_database_site("roles::update_role_record", [&] {
    const records::RoleRecord current = role_by_id(pool, role_id);
    check_manageable_role(policy, caller_role_id, current.permissions);
    if (keys) {
      // Keys the role already holds need no grant; only additions are checked.
      std::vector<std::string> added;
      for (const std::string& key : *keys) {
        if (std::find(current.permissions.begin(), current.permissions.end(), key) ==
            current.permissions.end()) {
          added.push_back(key);
        }
      }
      check_grantable_permissions(policy, caller_role_id, added);
    }

    return then_reload(pool, policy, [&] {
      std::optional<std::string> trimmed;
      if (name) trimmed = check_role_name_length(*name);
      std::optional<std::string> permissions_json;
      if (keys) permissions_json = serialize_role_permissions(check_role_permissions(*keys));
      {
        db::Connection connection = pool.acquire();
        db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
        role_is_system(connection, role_id);
        if (trimmed) role_name_taken(connection, *trimmed, role_id);
        std::int64_t changed = 0;
        try {
          changed = connection.execute(kUpdateRole, trimmed, permissions_json, role_id,
                                       expected_updated_at);
        } catch (const AppError& error) {
          if (db::is_unique_violation(error))
            throw AppError::validation(std::string(kRoleNameExists));
          throw;
        }
        if (changed == 0) {
          transaction.rollback();
          if (row_exists(connection, role_id)) throw AppError::conflict(std::string(kRoleModified));
          throw AppError::not_found(std::string(kRoleNotFound));
        }
        transaction.commit();
      }
      return role_by_id(pool, role_id);
    });
  });
}

void delete_role_record(db::Pool& pool, RolePolicy& policy, std::string_view caller_role_id,
                        std::string_view role_id) {
  db::with_database_site("roles::delete_role_record", [&] {
    const records::RoleRecord current = role_by_id(pool, role_id);
    check_manageable_role(policy, caller_role_id, current.permissions);
    {
      db::Connection connection = pool.acquire();
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      role_is_system(connection, role_id);
      const auto holders = connection.query_one<std::int64_t>(kCountUsersOfRole, role_id);
      if (holders > 0) {
        throw AppError::validation("This role is assigned to " + std::to_string(holders) +
                                   " user account(s). Move them to another role first.");
      }
      if (connection.execute(kDeleteRole, role_id) == 0)
        throw AppError::not_found(std::string(kRoleNotFound));
      transaction.commit();
    }
    load_role_catalog(pool, policy);
  });
}

}  // namespace keldrin::auth
