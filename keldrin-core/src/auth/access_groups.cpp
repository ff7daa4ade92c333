#include "keldrin/core/auth/access_groups.hpp"
#include "keldrin/core/db/row_token.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "auth/text_rules.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::auth {
namespace {

// Every read of groups starts with this statement.
constexpr std::string_view kBase =
    "SELECT g.id, g.name, g.description, g.created_at, g.updated_at, (SELECT COUNT(*) FROM "
    "user_access_groups u "
    "WHERE u.group_id = g.id) AS user_count, (SELECT COUNT(*) FROM patient_access_groups p WHERE "
    "p.group_id = "
    "g.id) AS patient_count FROM access_groups g";
constexpr std::string_view kListSuffix = " ORDER BY g.name COLLATE NOCASE, g.id";
constexpr std::string_view kByIdSuffix = " WHERE g.id = ?";
constexpr std::string_view kOfUserSuffix =
    " WHERE g.id IN (SELECT group_id FROM user_access_groups WHERE user_id = ?) ORDER BY g.name "
    "COLLATE NOCASE, g.id";
constexpr std::string_view kOfPatientSuffix =
    " WHERE g.id IN (SELECT group_id FROM patient_access_groups WHERE patient_id = ?) ORDER BY "
    "g.name COLLATE "
    "NOCASE, g.id";

constexpr std::string_view kAllUserMemberships =
    "SELECT group_id, user_id FROM user_access_groups ORDER BY user_id";
constexpr std::string_view kNameTaken =
    "SELECT EXISTS(SELECT 1 FROM access_groups WHERE name = ? COLLATE NOCASE AND id <> ?)";
constexpr std::string_view kInsertGroup =
    "INSERT INTO access_groups (id, name, description) VALUES (?, ?, ?)";
constexpr std::string_view kUpdateGroup =
    "UPDATE access_groups SET name = ?, description = ?, updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " WHERE "
    "id = ? AND updated_at = ?";
constexpr std::string_view kDeleteGroupUsers = "DELETE FROM user_access_groups WHERE group_id = ?";
constexpr std::string_view kDeleteGroupPatients =
    "DELETE FROM patient_access_groups WHERE group_id = ?";
constexpr std::string_view kDeleteGroup = "DELETE FROM access_groups WHERE id = ?";
constexpr std::string_view kGroupExists = "SELECT EXISTS(SELECT 1 FROM access_groups WHERE id = ?)";
constexpr std::string_view kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE id = ?)";
constexpr std::string_view kInsertUserMembership =
    "INSERT INTO user_access_groups (user_id, group_id) VALUES (?, ?)";
constexpr std::string_view kPatientExists = "SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)";
constexpr std::string_view kDeletePatientMemberships =
    "DELETE FROM patient_access_groups WHERE patient_id = ?";
constexpr std::string_view kInsertPatientMembership =
    "INSERT INTO patient_access_groups (patient_id, group_id) VALUES (?, ?)";
constexpr std::string_view kAddPatientToGroup =
    "INSERT OR IGNORE INTO patient_access_groups (patient_id, group_id) SELECT ?, id FROM "
    "access_groups WHERE id = ?";
constexpr std::string_view kGroupIdsOfUser =
    "SELECT group_id FROM user_access_groups WHERE user_id = ? ORDER BY group_id";
constexpr std::string_view kPatientOfDocument = "SELECT patient_id FROM documents WHERE id = ?";
constexpr std::string_view kPatientsOfRelation =
    "SELECT source_patient_id, target_patient_id FROM patient_relations WHERE id = ?";

constexpr std::string_view kGroupNotFound = "Access group not found";
constexpr std::string_view kGroupNameExists = "An access group with this name already exists.";
constexpr std::string_view kGroupChanged =
    "This access group was changed by someone else. Reload and try again.";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = util::get_logger("keldrin_core::auth::access_groups");
  return instance;
}

std::string sql(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

AppError patient_not_found(std::string_view patient_id) {
  return AppError::not_found("Patient not found: " + std::string(patient_id));
}

const char* kind_word(MemberKind kind) { return kind == MemberKind::User ? "user" : "group"; }

records::AccessGroup read_group_row(const db::Statement& row) {
  records::AccessGroup group;
  group.id = row.column<std::string>(0);
  group.name = row.column<std::string>(1);
  group.description = row.column<std::optional<std::string>>(2);
  group.created_at = row.column<std::string>(3);
  group.updated_at = row.column<std::string>(4);
  group.user_count = row.column<std::int64_t>(5);
  group.patient_count = row.column<std::int64_t>(6);
  return group;
}

// Runs BASE + suffix with the optional bound id and fills "userIds".
std::vector<records::AccessGroup> read_groups(db::Pool& pool, std::string_view suffix,
                                              std::optional<std::string_view> id) {
  std::vector<records::AccessGroup> groups;
  {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(sql(kBase, suffix));
    if (id) statement.bind(1, *id);
    while (statement.step()) groups.push_back(read_group_row(statement));
  }
  fill_user_ids(pool, groups);
  return groups;
}

bool group_row_exists(db::Connection& connection, std::string_view group_id) {
  return connection.query_one<bool>(kGroupExists, group_id);
}

}  // namespace

// ---- Checks ----

std::string check_access_group_name(std::string_view name) {
  const std::string_view trimmed = detail::trim_white_space(name);
  if (trimmed.empty()) throw AppError::validation("A group name is required.");
  if (util::count_scalar_values(trimmed) > kGroupNameMaxChars) {
    throw AppError::validation("A group name may hold at most " +
                               std::to_string(kGroupNameMaxChars) + " characters.");
  }
  if (detail::contains_control(trimmed)) {
    throw AppError::validation("A group name may not contain control characters.");
  }
  return std::string(trimmed);
}

std::optional<std::string> check_access_group_description(
    std::optional<std::string_view> description) {
  if (!description) return std::nullopt;
  const std::string_view trimmed = detail::trim_white_space(*description);
  if (trimmed.empty()) return std::nullopt;
  if (util::count_scalar_values(trimmed) > kGroupDescriptionMaxChars) {
    throw AppError::validation("A group description may hold at most " +
                               std::to_string(kGroupDescriptionMaxChars) + " characters.");
  }
  return std::string(trimmed);
}

std::vector<std::string> check_access_group_members(std::span<const std::string> ids,
                                                    MemberKind kind) {
  // Counted before trimming and de-duplication, so an oversized request is refused before
  // any work is done on it.
  if (ids.size() > kGroupMembersMax) {
    throw AppError::validation("At most " + std::to_string(kGroupMembersMax) + " " +
                               kind_word(kind) + " can be set at once.");
  }
  std::vector<std::string> cleaned;
  cleaned.reserve(ids.size());
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    const std::string_view trimmed = detail::trim_white_space(id);
    if (trimmed.empty() || trimmed.size() > kMemberIdMaxBytes) {
      throw AppError::validation(std::string("Invalid ") + kind_word(kind) + " id.");
    }
    if (seen.insert(trimmed).second) cleaned.emplace_back(trimmed);
  }
  return cleaned;
}

std::string in_list_placeholders(std::size_t n) {
  std::string text = "?";
  for (std::size_t i = 1; i < n; ++i) text += ", ?";
  return text;
}

// ---- Catalog ----

std::vector<records::AccessGroup> list_groups(db::Pool& pool) {
  return db::with_database_site("access_groups::list_groups",
                                [&] { return read_groups(pool, kListSuffix, std::nullopt); });
}

records::AccessGroup get_group(db::Pool& pool, std::string_view group_id) {
  return db::with_database_site("access_groups::get_group", [&] {
    auto groups = read_groups(pool, kByIdSuffix, group_id);
    if (groups.empty()) throw AppError::not_found(std::string(kGroupNotFound));
    return std::move(groups.front());
  });
}

bool access_group_name_taken(db::Pool& pool, std::string_view name,
                             std::optional<std::string_view> except_group_id) {
  return db::with_database_site("access_groups::access_group_name_taken", [&] {
    db::Connection connection = pool.acquire();
    return connection.query_one<bool>(kNameTaken, name,
                                      except_group_id.value_or(std::string_view("")));
  });
}

records::AccessGroup create_group(db::Pool& pool, std::string_view name,
                                  std::optional<std::string_view> description) {
  return db::with_database_site("access_groups::create_group", [&] {
    const std::string clean_name = check_access_group_name(name);
    const std::optional<std::string> clean_description =
        check_access_group_description(description);
    if (access_group_name_taken(pool, clean_name, std::nullopt)) {
      throw AppError::validation(std::string(kGroupNameExists));
    }
    const std::string id = util::new_uuid_v4();
    try {
      db::Connection connection = pool.acquire();
      connection.execute(kInsertGroup, id, clean_name, clean_description);
    } catch (const AppError& error) {
      // Another writer took the name after the check above.
      if (db::is_unique_violation(error)) throw AppError::validation(std::string(kGroupNameExists));
      throw;
    }
    return get_group(pool, id);
  });
}

records::AccessGroup update_group(db::Pool& pool, std::string_view group_id,
                                  std::optional<std::string_view> name,
                                  const std::optional<std::optional<std::string>>& description,
                                  std::string_view expected_updated_at) {
  return db::with_database_site("access_groups::update_group", [&] {
    const records::AccessGroup current = get_group(pool, group_id);
    const std::string new_name = name ? check_access_group_name(*name) : current.name;
    std::optional<std::string> new_description = current.description;
    if (description) {
      new_description = *description
                            ? check_access_group_description(std::string_view(**description))
                            : std::nullopt;
    }
    if (access_group_name_taken(pool, new_name, group_id))
      throw AppError::validation(std::string(kGroupNameExists));

    std::int64_t changed = 0;
    {
      db::Connection connection = pool.acquire();
      changed = connection.execute(kUpdateGroup, new_name, new_description, group_id,
                                   expected_updated_at);
      if (changed == 0) {
        if (!group_row_exists(connection, group_id))
          throw AppError::not_found(std::string(kGroupNotFound));
        throw AppError::conflict(std::string(kGroupChanged));
      }
    }
    return get_group(pool, group_id);
  });
}

void delete_group(db::Pool& pool, std::string_view group_id) {
  db::with_database_site("access_groups::delete_group", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection);
    connection.execute(kDeleteGroupUsers, group_id);
    connection.execute(kDeleteGroupPatients, group_id);
    if (connection.execute(kDeleteGroup, group_id) == 0) {
      transaction.rollback();
      throw AppError::not_found(std::string(kGroupNotFound));
    }
    transaction.commit();
  });
}

void access_group_exists(db::Connection& executor, std::string_view group_id) {
  db::with_database_site("access_groups::access_group_exists", [&] {
    if (!group_row_exists(executor, group_id))
      throw AppError::not_found(std::string(kGroupNotFound));
  });
}

void access_group_exists(db::Pool& pool, std::string_view group_id) {
  db::with_database_site("access_groups::access_group_exists", [&] {
    db::Connection connection = pool.acquire();
    access_group_exists(connection, group_id);
  });
}

// ---- Memberships ----

records::AccessGroup replace_group_users(db::Pool& pool, std::string_view group_id,
                                         std::span<const std::string> user_ids) {
  return db::with_database_site("access_groups::replace_group_users", [&] {
    const std::vector<std::string> users = check_access_group_members(user_ids, MemberKind::User);
    {
      db::Connection connection = pool.acquire();
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      access_group_exists(connection, group_id);
      for (const std::string& user_id : users) {
        if (!connection.query_one<bool>(kUserExists, user_id))
          throw AppError::not_found("User not found");
      }
      connection.execute(kDeleteGroupUsers, group_id);
      db::Statement insert = connection.prepare(kInsertUserMembership);
      for (const std::string& user_id : users) {
        insert.reset();
        insert.bind_all(user_id, group_id);
        insert.execute();
      }
      transaction.commit();
    }
    return get_group(pool, group_id);
  });
}

std::vector<records::AccessGroup> replace_patient_groups(db::Pool& pool,
                                                         std::string_view patient_id,
                                                         std::span<const std::string> group_ids) {
  return db::with_database_site("access_groups::replace_patient_groups", [&] {
    const std::vector<std::string> groups =
        check_access_group_members(group_ids, MemberKind::Group);
    {
      db::Connection connection = pool.acquire();
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      if (!connection.query_one<bool>(kPatientExists, patient_id))
        throw patient_not_found(patient_id);
      for (const std::string& group_id : groups) access_group_exists(connection, group_id);
      connection.execute(kDeletePatientMemberships, patient_id);
      db::Statement insert = connection.prepare(kInsertPatientMembership);
      for (const std::string& group_id : groups) {
        insert.reset();
        insert.bind_all(patient_id, group_id);
        insert.execute();
      }
      transaction.commit();
    }
    return list_groups_of_patient(pool, patient_id);
  });
}

void add_patient_to_groups(db::Pool& pool, std::string_view patient_id,
                           std::span<const std::string> group_ids) {
  db::with_database_site("access_groups::add_patient_to_groups", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection);
    db::Statement insert = connection.prepare(kAddPatientToGroup);
    for (const std::string& group_id : group_ids) {
      insert.reset();
      insert.bind_all(patient_id, group_id);
      insert.execute();
    }
    transaction.commit();
  });
}

std::vector<records::AccessGroup> list_groups_of_patient(db::Pool& pool,
                                                         std::string_view patient_id) {
  return db::with_database_site("access_groups::list_groups_of_patient",
                                [&] { return read_groups(pool, kOfPatientSuffix, patient_id); });
}

std::vector<records::AccessGroup> list_groups_of_user(db::Pool& pool, std::string_view user_id) {
  return db::with_database_site("access_groups::list_groups_of_user",
                                [&] { return read_groups(pool, kOfUserSuffix, user_id); });
}

void fill_user_ids(db::Pool& pool, std::vector<records::AccessGroup>& groups) {
  db::with_database_site("access_groups::fill_user_ids", [&] {
    if (groups.empty()) return;
    std::unordered_map<std::string_view, records::AccessGroup*> by_id;
    by_id.reserve(groups.size());
    for (auto& group : groups) {
      group.user_ids.clear();
      by_id.emplace(group.id, &group);
    }
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(kAllUserMemberships);
    while (statement.step()) {
      const std::string group_id = statement.column<std::string>(0);
      if (const auto it = by_id.find(group_id); it != by_id.end()) {
        it->second->user_ids.push_back(statement.column<std::string>(1));
      }
    }
  });
}

// ---- Reach ----

std::vector<std::string> group_ids_of_user(db::Pool& pool, std::string_view user_id) {
  return db::with_database_site("access_groups::group_ids_of_user", [&] {
    std::vector<std::string> ids;
    {
      db::Connection connection = pool.acquire();
      db::Statement statement = connection.prepare(kGroupIdsOfUser);
      statement.bind(1, user_id);
      while (statement.step()) ids.push_back(statement.column<std::string>(0));
    }
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  });
}

bool patient_in_groups(db::Pool& pool, std::string_view patient_id,
                       std::span<const std::string> group_ids) {
  return db::with_database_site("access_groups::patient_in_groups", [&] {
    if (group_ids.empty()) return false;
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM patient_access_groups WHERE patient_id = ? AND group_id IN (" +
        in_list_placeholders(group_ids.size()) + "))");
    int index = 0;
    statement.bind(++index, patient_id);
    for (const std::string& group_id : group_ids) statement.bind(++index, group_id);
    statement.step();
    return statement.column<bool>(0);
  });
}

std::set<std::string> patients_with_groups(db::Pool& pool, std::span<const std::string> patient_ids,
                                           std::span<const std::string> group_ids) {
  return db::with_database_site("access_groups::patients_with_groups", [&] {
    std::set<std::string> reached;
    if (patient_ids.empty() || group_ids.empty()) return reached;
    const std::string group_placeholders = in_list_placeholders(group_ids.size());
    db::Connection connection = pool.acquire();
    for (std::size_t start = 0; start < patient_ids.size(); start += kPatientIdChunk) {
      const auto chunk =
          patient_ids.subspan(start, std::min(kPatientIdChunk, patient_ids.size() - start));
      db::Statement statement = connection.prepare(
          "SELECT DISTINCT patient_id FROM patient_access_groups WHERE patient_id IN (" +
          in_list_placeholders(chunk.size()) + ") AND group_id IN (" + group_placeholders + ")");
      int index = 0;
      for (const std::string& patient_id : chunk) statement.bind(++index, patient_id);
      for (const std::string& group_id : group_ids) statement.bind(++index, group_id);
      while (statement.step()) reached.insert(statement.column<std::string>(0));
    }
    return reached;
  });
}

std::optional<std::string> patient_of_document(db::Pool& pool, std::string_view document_id) {
  return db::with_database_site("access_groups::patient_of_document", [&] {
    db::Connection connection = pool.acquire();
    return connection.query_optional<std::string>(kPatientOfDocument, document_id);
  });
}

std::optional<std::pair<std::string, std::string>> patients_of_relation(
    db::Pool& pool, std::string_view relation_id) {
  using Patients = std::optional<std::pair<std::string, std::string>>;
  return db::with_database_site("access_groups::patients_of_relation", [&]() -> Patients {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(kPatientsOfRelation);
    statement.bind(1, relation_id);
    if (!statement.step()) return std::nullopt;
    return std::pair{statement.column<std::string>(0), statement.column<std::string>(1)};
  });
}

CallerScope resolve_caller_scope(const RolePolicy& policy, db::Pool& pool, std::string_view user_id,
                                 std::string_view role_id) {
  return db::with_database_site("access_groups::resolve_caller_scope", [&] {
    return resolve_access_scope(policy, user_id, role_id,
                                [&] { return group_ids_of_user(pool, user_id); });
  });
}

void check_patient_in_caller_groups(db::Pool& pool, const CallerScope& scope,
                                    std::string_view patient_id) {
  db::with_database_site("access_groups::check_patient_in_caller_groups", [&] {
    if (scope.is_unrestricted()) return;
    if (scope.reaches_no_patient() || !patient_in_groups(pool, patient_id, scope.group_ids())) {
      throw patient_not_found(patient_id);
    }
  });
}

CallerScope desktop_session_scope(config::AccessControlMode mode,
                                  std::optional<SignedInCaller> session, const RolePolicy& policy,
                                  db::Pool& pool) {
  return db::with_database_site("access_groups::desktop_session_scope", [&] {
    if (mode != config::AccessControlMode::RoleBased) return CallerScope::unrestricted();
    if (!session) return CallerScope::of_groups({});
    return resolve_caller_scope(policy, pool, session->user_id, session->role_id);
  });
}

bool asset_patient_allowed(config::AccessControlMode mode, std::optional<SignedInCaller> session,
                           const RolePolicy& policy, db::Pool& pool,
                           std::string_view patient_id) noexcept {
  try {
    // The failure is handled here, so the sites below leave it unconverted and a busy
    // warning names this function.
    db::DatabaseSiteScope site;
    try {
      const CallerScope scope = desktop_session_scope(mode, session, policy, pool);
      if (scope.is_unrestricted()) return true;
      if (scope.reaches_no_patient()) return false;
      return patient_in_groups(pool, patient_id, scope.group_ids());
    } catch (const AppError& failure) {
      throw db::map_database_error(failure, "access_groups::asset_patient_allowed");
    }
  } catch (const std::exception& error) {
    // Serving nothing is the safe answer to a failed check; the picture simply does not load.
    logger()->warn("asset patient check failed; refusing error={}", error.what());
    return false;
  }
}

}  // namespace keldrin::auth
