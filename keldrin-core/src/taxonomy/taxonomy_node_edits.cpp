#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/db/versioning.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr char kRootScopeSql[] = "SELECT root, scope, is_system FROM taxonomy_nodes WHERE id = ?";
// The parent's level below its root, capped at the limit so the walk stays bounded even over
// a stored cycle.
constexpr char kParentLevelSql[] =
    "WITH RECURSIVE up(id, level) AS ("
    "SELECT ?1, 0 "
    "UNION ALL "
    "SELECT n.parent_id, up.level + 1 "
    "FROM taxonomy_nodes n JOIN up ON n.id = up.id "
    "WHERE n.parent_id IS NOT NULL AND up.level < ?2) "
    "SELECT MAX(level) FROM up";
constexpr char kNextChildPositionSql[] =
    "SELECT COALESCE(MAX(display_order) + 1, 0) FROM taxonomy_nodes WHERE parent_id = ?";
constexpr char kNextRootPositionSql[] =
    "SELECT COALESCE(MAX(display_order) + 1, 0) FROM taxonomy_nodes WHERE parent_id IS NULL";
constexpr char kInsertNodeSql[] =
    "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, is_system, fdi_enabled, "
    "display_order) "
    "VALUES (?, ?, ?, ?, ?, 0, ?, ?)";
constexpr char kRenameSql[] = "UPDATE taxonomy_nodes SET name = ? WHERE id = ?";
constexpr char kSetFdiSql[] = "UPDATE taxonomy_nodes SET fdi_enabled = ? WHERE id = ?";
constexpr char kStaleTeethPatientsSql[] =
    "UPDATE patients SET tagging_version = tagging_version + 1 "
    "WHERE id IN (SELECT patient_id FROM patient_taxonomy_teeth WHERE node_id = ?)";
constexpr char kDeleteTeethSql[] = "DELETE FROM patient_taxonomy_teeth WHERE node_id = ?";
constexpr char kMovedNodeSql[] =
    "SELECT root, is_system, parent_id FROM taxonomy_nodes WHERE id = ?";
constexpr char kNewParentSql[] = "SELECT root, is_system FROM taxonomy_nodes WHERE id = ?";
constexpr char kParentOfSql[] = "SELECT parent_id FROM taxonomy_nodes WHERE id = ?";
constexpr char kMoveSql[] =
    "UPDATE taxonomy_nodes SET parent_id = ?, display_order = ? WHERE id = ?";
constexpr char kChildrenSql[] = "SELECT id FROM taxonomy_nodes WHERE parent_id = ?";
constexpr char kReorderSql[] =
    "UPDATE taxonomy_nodes SET display_order = ? WHERE id = ? AND parent_id = ?";
constexpr char kSubtreeSql[] =
    "WITH RECURSIVE sub(id) AS ("
    "SELECT id FROM taxonomy_nodes WHERE id = ? "
    // UNION, not UNION ALL: the same ids for a tree, and the walk ends over a stored loop.
    "UNION "
    "SELECT n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = sub.id) "
    "SELECT id FROM sub";
constexpr char kDeleteNodeSql[] = "DELETE FROM taxonomy_nodes WHERE id = ?";

// Every kind of use that blocks a delete. A milestone row that pins a photo is not a use:
// it goes with the node by cascade.
constexpr std::string_view kUseTables[] = {
    "patient_taxonomy",
    "document_taxonomy",
    "patient_taxonomy_teeth",
    "library_document_taxonomy",
    "time_category_nodes",
    "scenario_position_tags",
    "document_milestone_override",
};
// Seven lists of placeholders per statement: a chunk of this many ids stays far below
// SQLite's limit on variables (32766) however many ids the subtree has.
constexpr std::size_t kUseCountChunk = 1000;

constexpr std::string_view kScopes[] = {"patient", "document", "library"};

std::string clean_name(std::string_view name) {
  const std::string_view trimmed = util::trim_white_space(name);
  if (trimmed.empty()) throw AppError::validation(std::string(kCatalogNameEmptyText));
  return std::string(trimmed);
}

AppError node_not_found(std::string_view id) {
  return AppError::not_found("node " + std::string(id));
}

void check_version(Connection& transaction, std::string_view id, std::int64_t expected_version) {
  bump_version_if_current(transaction, "taxonomy_nodes", "version", id, kTaxonomyNodeLabel,
                          expected_version);
}

// Runs a statement that writes a name; a clash with a sibling's name is the caller's
// Conflict, anything else the database's failure.
template <class... A>
void write_name(Connection& transaction, std::string_view sql, const A&... args) {
  try {
    transaction.execute(sql, args...);
  } catch (const AppError& error) {
    if (is_unique_violation(error)) throw AppError::conflict(std::string(kSiblingNameTakenText));
    throw;
  }
}

std::string use_count_sql(std::string_view placeholders) {
  std::string sql = "SELECT ";
  bool first = true;
  for (std::string_view table : kUseTables) {
    if (!first) sql += " + ";
    first = false;
    sql += fmt::format("(SELECT COUNT(*) FROM {} WHERE node_id IN ({})", table, placeholders);
    if (table == "document_milestone_override") sql += " AND document_id IS NULL";
    sql += ")";
  }
  return sql;
}

std::int64_t count_uses(Connection& transaction, const std::vector<std::string>& ids) {
  std::int64_t uses = 0;
  for_each_id_chunk<std::string>(
      std::span<const std::string>(ids),
      [&](std::span<const std::string> chunk, std::string_view placeholders) {
        Statement statement = transaction.prepare(use_count_sql(placeholders));
        int index = 1;
        for (std::size_t list = 0; list < std::size(kUseTables); ++list) {
          for (const std::string& id : chunk) statement.bind(index++, id);
        }
        if (statement.step()) uses += statement.column<std::int64_t>(0);
      },
      kUseCountChunk);
  return uses;
}

records::TaxNode insert_node(Pool& pool, const std::string& id, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::string& root,
                             const std::string& scope, bool fdi_enabled, std::int64_t position) {
  Connection connection = pool.acquire();
  Transaction transaction(connection);
  try {
    write_name(connection, kInsertNodeSql, id, name, parent_id, root, scope, fdi_enabled, position);
  } catch (const AppError& error) {
    if (is_tag_tree_depth_error(error)) throw AppError::validation(creation_depth_message());
    throw;
  }
  tag_stats::settle_if_dirty(connection);
  transaction.commit();
  return records::TaxNode{id, name, parent_id, root, scope, false, fdi_enabled, position, 0, {}};
}

}  // namespace

std::string creation_depth_message() {
  return fmt::format(
      "A tag tree can be at most {} levels deep; a category cannot be created deeper than that.",
      MAX_TREE_DEPTH);
}

std::string import_depth_message() {
  return fmt::format(
      "The import file contains a tag tree more than {} levels deep, which is not supported.",
      MAX_TREE_DEPTH);
}

std::string node_in_use_message(std::int64_t uses) {
  return fmt::format(
      "This node (or a sub-branch) is still in use by {} assignment(s) or clinic setting(s); "
      "remove those first",
      uses);
}

namespace taxonomy_node_repository {

NodeRootScope root_scope(Pool& pool, std::string_view id) {
  return with_database_site("taxonomy_node_repository::root_scope", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kRootScopeSql);
    statement.bind(1, id);
    if (!statement.step()) throw node_not_found(id);
    return NodeRootScope{statement.column<std::string>(0), statement.column<std::string>(1),
                         statement.column<std::int64_t>(2) != 0};
  });
}

records::TaxNode create(Pool& pool, std::string_view parent_id, std::string_view name,
                        bool fdi_enabled) {
  return with_database_site("taxonomy_node_repository::create", [&] {
    const std::string trimmed = clean_name(name);
    const NodeRootScope parent = root_scope(pool, parent_id);
    std::int64_t position = 0;
    {
      Connection connection = pool.acquire();
      const std::int64_t level =
          connection.query_optional<std::int64_t>(kParentLevelSql, parent_id, MAX_TREE_DEPTH)
              .value_or(0);
      if (level >= MAX_TREE_DEPTH) throw AppError::validation(creation_depth_message());
      position = connection.query_one<std::int64_t>(kNextChildPositionSql, parent_id);
    }
    return insert_node(pool, util::new_uuid_v4(), trimmed, std::string(parent_id), parent.root,
                       parent.scope, fdi_enabled, position);
  });
}

records::TaxNode create_root(Pool& pool, std::string_view name, std::string_view scope) {
  return with_database_site("taxonomy_node_repository::create_root", [&] {
    const std::string trimmed = clean_name(name);
    if (std::find(std::begin(kScopes), std::end(kScopes), scope) == std::end(kScopes)) {
      throw AppError::validation(std::string(kInvalidScopePrefix) + std::string(scope));
    }
    std::int64_t position = 0;
    {
      Connection connection = pool.acquire();
      position = connection.query_one<std::int64_t>(kNextRootPositionSql);
    }
    const std::string id = util::new_uuid_v4();
    return insert_node(pool, id, trimmed, std::nullopt, id, std::string(scope), false, position);
  });
}

void rename(Pool& pool, std::string_view node_id, std::string_view new_name,
            std::int64_t expected_version) {
  with_database_site("taxonomy_node_repository::rename", [&] {
    const std::string trimmed = clean_name(new_name);
    root_scope(pool, node_id);
    Connection connection = pool.acquire();
    Transaction transaction(connection);
    check_version(connection, node_id, expected_version);
    write_name(connection, kRenameSql, trimmed, node_id);
    transaction.commit();
  });
}

void set_fdi(Pool& pool, std::string_view node_id, bool enabled, std::int64_t expected_version) {
  with_database_site("taxonomy_node_repository::set_fdi", [&] {
    if (root_scope(pool, node_id).is_system)
      throw AppError::conflict(std::string(kSystemRootFdiText));
    Connection connection = pool.acquire();
    Transaction transaction(connection);
    check_version(connection, node_id, expected_version);
    connection.execute(kSetFdiSql, enabled ? 1 : 0, node_id);
    if (!enabled) {
      // The raise finds the patients through the rows the delete then removes.
      connection.execute(kStaleTeethPatientsSql, node_id);
      connection.execute(kDeleteTeethSql, node_id);
    }
    transaction.commit();
  });
}

void move(Pool& pool, std::string_view node_id, std::string_view new_parent_id,
          std::int64_t expected_version) {
  with_database_site("taxonomy_node_repository::move", [&] {
    if (node_id == new_parent_id) throw AppError::validation(std::string(kOwnParentText));
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    check_version(connection, node_id, expected_version);

    std::string node_root;
    {
      Statement node = connection.prepare(kMovedNodeSql);
      node.bind(1, node_id);
      if (!node.step()) throw node_not_found(node_id);
      node_root = node.column<std::string>(0);
      if (node.column<std::int64_t>(1) != 0 || !node.column<std::optional<std::string>>(2)) {
        throw AppError::conflict(std::string(kRootMoveText));
      }
    }
    {
      Statement parent = connection.prepare(kNewParentSql);
      parent.bind(1, new_parent_id);
      if (!parent.step()) throw node_not_found(new_parent_id);
      if (parent.column<std::string>(0) != node_root)
        throw AppError::conflict(std::string(kOtherRootText));
    }
    // A chain that returns to an id already passed is a stored loop above the new parent;
    // without the seen set the walk would never end.
    std::unordered_set<std::string> seen;
    std::optional<std::string> current = std::string(new_parent_id);
    while (current) {
      if (*current == node_id) throw AppError::validation(std::string(kUnderDescendantText));
      if (!seen.insert(*current).second) throw AppError::conflict(std::string(kParentLoopText));
      current = connection.query_optional<std::optional<std::string>>(kParentOfSql, *current)
                    .value_or(std::nullopt);
    }
    const std::int64_t position =
        connection.query_one<std::int64_t>(kNextChildPositionSql, new_parent_id);
    connection.execute(kMoveSql, new_parent_id, position, node_id);
    rebuild_taxonomy_closure(connection, SETTLE_RECOUNT_BUDGET);
    transaction.commit();
  });
}

void reorder(Pool& pool, std::string_view parent_id, std::span<const std::string> ordered_ids,
             std::int64_t expected_version) {
  with_database_site("taxonomy_node_repository::reorder", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection);
    check_version(connection, parent_id, expected_version);
    std::unordered_set<std::string> children;
    {
      Statement statement = connection.prepare(kChildrenSql);
      statement.bind(1, parent_id);
      while (statement.step()) children.insert(statement.column<std::string>(0));
    }
    std::unordered_set<std::string> listed;
    for (const std::string& id : ordered_ids) {
      if (!listed.insert(id).second)
        throw AppError::validation("node " + id + " listed more than once");
    }
    if (listed != children) throw AppError::validation(std::string(kReorderSetText));
    for (std::size_t index = 0; index < ordered_ids.size(); ++index) {
      connection.execute(kReorderSql, static_cast<std::int64_t>(index), ordered_ids[index],
                         parent_id);
    }
    transaction.commit();
  });
}

void delete_node(Pool& pool, std::string_view node_id, std::int64_t expected_version) {
  with_database_site("taxonomy_node_repository::delete", [&] {
    if (root_scope(pool, node_id).is_system)
      throw AppError::conflict(std::string(kSystemRootDeleteText));
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    check_version(connection, node_id, expected_version);
    std::vector<std::string> subtree;
    {
      Statement statement = connection.prepare(kSubtreeSql);
      statement.bind(1, node_id);
      while (statement.step()) subtree.push_back(statement.column<std::string>(0));
    }
    const std::int64_t uses = count_uses(connection, subtree);
    if (uses >= 1) throw AppError::conflict(node_in_use_message(uses));
    connection.execute(kDeleteNodeSql, node_id);
    transaction.commit();
  });
}

}  // namespace taxonomy_node_repository
}  // namespace keldrin::db
