// Bringing the taxonomy back to the structure of a snapshot: every node of the snapshot is
// created or updated, every other node (with everything that names it) deleted, in one
// BEGIN IMMEDIATE transaction that also settles the stored tag totals. Assignments of nodes
// that survive stay, and version counters are never taken from the snapshot: restoring moves
// every surviving node's counter on, so editors that read the tree before the restore must
// reload before their next change.

#include <map>
#include <set>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/taxonomy/taxonomy_snapshots.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::service {
namespace {

constexpr const char* kSnapshotNotFoundMessage = "Taxonomy snapshot not found";
constexpr const char* kSnapshotDamagedMessage =
    "This taxonomy snapshot is damaged and cannot be restored; the tag tree was left unchanged.";
constexpr const char* kSnapshotLabelBeforeRestore = "before restore";

[[noreturn]] void refuse_damaged() { throw AppError::validation(kSnapshotDamagedMessage); }

// The snapshot's nodes, parents before children. Refuses a payload that is not a tree of
// one-scope branches: duplicate ids, a missing parent, a cycle, a node whose root or scope
// differs from its parent's, or an empty name.
std::vector<records::SnapshotNode> order_snapshot(std::vector<records::SnapshotNode> nodes) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!index.emplace(nodes[i].id, i).second) refuse_damaged();
    if (util::trim_unicode(nodes[i].name).empty()) refuse_damaged();
  }
  std::vector<records::SnapshotNode> ordered;
  ordered.reserve(nodes.size());
  std::vector<int> placed(nodes.size(), 0);  // 0 not yet, 1 on the current path, 2 placed
  const auto place = [&](auto&& self, std::size_t i) -> void {
    if (placed[i] == 2) return;
    if (placed[i] == 1) refuse_damaged();  // a cycle
    placed[i] = 1;
    const records::SnapshotNode& node = nodes[i];
    if (node.parent_id) {
      const auto parent = index.find(*node.parent_id);
      if (parent == index.end()) refuse_damaged();
      self(self, parent->second);
      const records::SnapshotNode& above = nodes[parent->second];
      if (above.root != node.root || above.scope != node.scope) refuse_damaged();
    } else if (node.root != node.id) {
      refuse_damaged();
    }
    placed[i] = 2;
    ordered.push_back(node);
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) place(place, i);
  return ordered;
}

void write_snapshot_tree(db::Pool& pool, const std::vector<records::SnapshotNode>& ordered);

}  // namespace

void LocalService::restore_taxonomy_snapshot(std::string snapshot_id) const {
  std::optional<std::string> payload;
  {
    db::Connection connection = pool().acquire();
    payload = connection.query_optional<std::string>(
        "SELECT payload FROM taxonomy_snapshots WHERE id = ?", snapshot_id);
  }
  if (!payload) throw AppError::not_found(kSnapshotNotFoundMessage);
  std::vector<records::SnapshotNode> nodes;
  try {
    nodes = json::from_json_text<std::vector<records::SnapshotNode>>(*payload);
  } catch (const AppError&) {
    refuse_damaged();
  }
  const std::vector<records::SnapshotNode> ordered = order_snapshot(std::move(nodes));

  // The tree as it is now stays reachable: restoring the wrong snapshot can be undone.
  db::taxonomy_snapshot_repository::create(pool(), std::string(kSnapshotLabelBeforeRestore),
                                           std::nullopt);

  try {
    write_snapshot_tree(pool(), ordered);
  } catch (const AppError& error) {
    // The node trigger refuses a branch past the depth limit before the settle sees it; both
    // answer the settle's sentence.
    if (db::is_tag_tree_depth_error(error)) {
      throw AppError::validation(db::tree_depth_message());
    }
    throw;
  }
}

namespace {

void write_snapshot_tree(db::Pool& pool, const std::vector<records::SnapshotNode>& ordered) {
  db::with_database_site("local_service::restore_taxonomy_snapshot", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    std::set<std::string> current;
    std::set<std::string> system_nodes;
    {
      db::Statement statement = connection.prepare("SELECT id, is_system FROM taxonomy_nodes");
      while (statement.step()) {
        const std::string id = statement.column<std::string>(0);
        current.insert(id);
        if (statement.column<std::int64_t>(1) == 1) system_nodes.insert(id);
      }
    }
    // Names first become the ids (unique among siblings, whatever the final names are), so
    // that two nodes trading names never meet the sibling-name index half way.
    for (const auto& node : ordered) {
      if (current.contains(node.id)) {
        connection.execute("UPDATE taxonomy_nodes SET name = ? WHERE id = ?", "\x01" + node.id,
                           node.id);
      }
    }
    // Parents before children: every parent a node is given already stands in its final
    // place, so no step makes a cycle.
    for (const auto& node : ordered) {
      if (current.contains(node.id)) {
        connection.execute(
            "UPDATE taxonomy_nodes SET parent_id = ?, root = ?, scope = ?, "
            "is_system = MAX(is_system, ?), fdi_enabled = ?, display_order = ?, "
            "version = version + 1 WHERE id = ?",
            node.parent_id, node.root, node.scope, node.is_system, node.fdi_enabled,
            node.display_order, node.id);
      } else {
        connection.execute(
            "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, is_system, "
            "fdi_enabled, display_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            node.id, "\x01" + node.id, node.parent_id, node.root, node.scope, node.is_system,
            node.fdi_enabled, node.display_order);
      }
    }
    // Nodes the snapshot lacks go with their assignments (the schema's cascades). The default
    // roots are never deleted: the tree keeps the categories every vault starts with.
    std::set<std::string> kept;
    for (const auto& node : ordered) kept.insert(node.id);
    for (const auto& id : current) {
      if (!kept.contains(id) && !system_nodes.contains(id)) {
        connection.execute("DELETE FROM taxonomy_nodes WHERE id = ?", id);
      }
    }
    for (const auto& node : ordered) {
      connection.execute("UPDATE taxonomy_nodes SET name = ? WHERE id = ?", node.name, node.id);
    }
    (void)db::rebuild_taxonomy_closure(connection, db::SETTLE_RECOUNT_BUDGET);
    transaction.commit();
  });
}

}  // namespace

}  // namespace keldrin::service
