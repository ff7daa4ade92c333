#include "keldrin/core/taxonomy/taxonomy.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"

namespace keldrin::db {
namespace {

constexpr char kListNodesSql[] =
    "SELECT id, name, parent_id, root, scope, is_system, fdi_enabled, display_order, version "
    "FROM taxonomy_nodes ORDER BY display_order, name";

// Parent lookups after which a walk is taken to circle: far beyond any depth the tree's
// triggers allow, and it keeps a stored cycle from making the walk endless.
constexpr int kDepthWalkLimit = 256;

using NodeMap = std::unordered_map<std::string, records::TaxNode>;

// 0 for a node without parent; otherwise the parent ids looked up until one names no node
// or a node without parent (a child of a root, and an orphan, have depth 1).
int node_depth(const NodeMap& nodes, const std::string& id) {
  auto found = nodes.find(id);
  if (found == nodes.end() || !found->second.parent_id) return 0;
  const std::string* parent = &*found->second.parent_id;
  for (int count = 1; count <= kDepthWalkLimit; ++count) {
    auto next = nodes.find(*parent);
    if (next == nodes.end() || !next->second.parent_id) return count;
    parent = &*next->second.parent_id;
  }
  return kDepthWalkLimit + 1;
}

bool sibling_before(const records::TaxNode& a, const records::TaxNode& b) {
  if (a.display_order != b.display_order) return a.display_order < b.display_order;
  return a.name < b.name;  // std::string compares bytes as unsigned char
}

}  // namespace

std::vector<records::TaxNode> assemble_taxonomy_forest(std::vector<records::TaxNode> nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  NodeMap map;
  map.reserve(nodes.size());
  for (records::TaxNode& node : nodes) {
    node.children.clear();
    ids.push_back(node.id);
    map.insert_or_assign(node.id, std::move(node));
  }

  std::vector<std::pair<int, std::string>> by_depth;
  by_depth.reserve(ids.size());
  for (std::string& id : ids) {
    const int depth = node_depth(map, id);
    by_depth.emplace_back(depth, std::move(id));
  }
  // Deepest first, so that every node has all its children when it is taken out.
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<records::TaxNode> top;
  for (auto& entry : by_depth) {
    auto found = map.find(entry.second);
    if (found == map.end()) continue;  // a repeated id: its first occurrence was taken
    records::TaxNode node = std::move(found->second);
    map.erase(found);
    auto parent = node.parent_id ? map.find(*node.parent_id) : map.end();
    if (parent == map.end()) {
      top.push_back(std::move(node));
    } else {
      parent->second.children.push_back(std::move(node));
    }
  }

  // Sort every level without recursion: a stored chain may be deeper than the stack likes.
  std::stable_sort(top.begin(), top.end(), sibling_before);
  std::vector<std::vector<records::TaxNode>*> pending;
  for (records::TaxNode& node : top) pending.push_back(&node.children);
  while (!pending.empty()) {
    std::vector<records::TaxNode>* level = pending.back();
    pending.pop_back();
    std::stable_sort(level->begin(), level->end(), sibling_before);
    for (records::TaxNode& node : *level) pending.push_back(&node.children);
  }
  return top;
}

namespace taxonomy_node_repository {

std::vector<records::TaxNode> list(Pool& pool) {
  return with_database_site("taxonomy_node_repository::list", [&] {
    std::vector<records::TaxNode> nodes;
    {
      Connection connection = pool.acquire();
      Statement statement = connection.prepare(kListNodesSql);
      while (statement.step()) {
        records::TaxNode node;
        node.id = statement.column<std::string>(0);
        node.name = statement.column<std::string>(1);
        node.parent_id = statement.column<std::optional<std::string>>(2);
        node.root = statement.column<std::string>(3);
        node.scope = statement.column<std::string>(4);
        node.is_system = statement.column<std::int64_t>(5) != 0;
        node.fdi_enabled = statement.column<std::int64_t>(6) != 0;
        node.display_order = statement.column<std::int64_t>(7);
        node.version = statement.column<std::int64_t>(8);
        nodes.push_back(std::move(node));
      }
    }
    return assemble_taxonomy_forest(std::move(nodes));
  });
}

}  // namespace taxonomy_node_repository
}  // namespace keldrin::db
