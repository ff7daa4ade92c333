#pragma once
// The taxonomy tree as a sorted forest. The tree has no state beyond its table: every call
// reads all nodes with one statement and assembles them in memory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/taxonomy.hpp"

namespace keldrin::db {

class Pool;

inline constexpr std::string_view kTaxonomyNodeLabel = "Taxonomy node";
inline constexpr std::string_view kCatalogNameEmptyText = "Catalog names must not be empty";
inline constexpr std::string_view kSiblingNameTakenText = "A sibling with this name already exists";
inline constexpr std::string_view kSystemRootFdiText =
    "The root categories cannot record tooth numbers";
inline constexpr std::string_view kOwnParentText = "A node cannot be its own parent";
inline constexpr std::string_view kRootMoveText = "A root category cannot be moved";
inline constexpr std::string_view kOtherRootText =
    "A node cannot move to a different root category";
inline constexpr std::string_view kUnderDescendantText =
    "A node cannot be moved under its own descendant";
inline constexpr std::string_view kParentLoopText =
    "The categories above the new parent link back to one another, so the move was refused";
inline constexpr std::string_view kReorderSetText =
    "reorder must list exactly the children of the given parent";
inline constexpr std::string_view kSystemRootDeleteText =
    "The default root categories cannot be deleted";
inline constexpr std::string_view kInvalidScopePrefix = "Invalid taxonomy scope: ";

// "A tag tree can be at most 32 levels deep; a category cannot be created deeper than that."
std::string creation_depth_message();
// "The import file contains a tag tree more than 32 levels deep, which is not supported."
std::string import_depth_message();
// "This node (or a sub-branch) is still in use by {n} assignment(s) or clinic setting(s);
// remove those first"
std::string node_in_use_message(std::int64_t uses);

struct NodeRootScope {
  std::string root;
  std::string scope;
  bool is_system = false;
};

namespace taxonomy_node_repository {

// Edits of the tree. Each takes the shared pool, opens the connections it needs and may run
// on any thread at the same time as the others; the database's write lock, the node's
// version and the sibling-name index decide between concurrent writers. Checks before the
// transaction change nothing; a failure inside it rolls everything back. Names are trimmed of
// white space and refused when empty (kCatalogNameEmptyText).

// NotFound "node <id>".
NodeRootScope root_scope(Pool& pool, std::string_view id);

// A child placed last under the parent, version 0. ValidationError creation_depth_message()
// under a parent 32 levels below its root; Conflict kSiblingNameTakenText. Settles an
// unsettled tree in the same transaction.
records::TaxNode create(Pool& pool, std::string_view parent_id, std::string_view name,
                        bool fdi_enabled);
// A root category a user makes: last among the roots, its own root, not a default one
// (renamable and deletable, never movable). ValidationError kInvalidScopePrefix + scope for
// a scope other than "patient", "document" or "library".
records::TaxNode create_root(Pool& pool, std::string_view name, std::string_view scope);

// Under the version stamp (Conflict / NotFound with kTaxonomyNodeLabel).
void rename(Pool& pool, std::string_view node_id, std::string_view new_name,
            std::int64_t expected_version);
// Switching off removes the node's tooth numbers and advances the tagging version of every
// patient who had some, so an assignment save built on the old set is refused as stale.
void set_fdi(Pool& pool, std::string_view node_id, bool enabled, std::int64_t expected_version);

// Moves the node, with its subtree, last under a new parent of the same root category, and
// settles the stored tag counts in the same write transaction.
void move(Pool& pool, std::string_view node_id, std::string_view new_parent_id,
          std::int64_t expected_version);
// The parent's children get display_order 0, 1, 2, … in list order; the parent's version is
// the stamp.
void reorder(Pool& pool, std::string_view parent_id, std::span<const std::string> ordered_ids,
             std::int64_t expected_version);
// Deletes the node and its subtree when nothing uses any of them; a subtree of any size.
void delete_node(Pool& pool, std::string_view node_id, std::int64_t expected_version);

// Every node, as a forest of top-level nodes with their subtrees. A node whose parent row is
// missing, and one node of each stored cycle, is listed at the top level: no node is lost.
std::vector<records::TaxNode> list(Pool& pool);

}  // namespace taxonomy_node_repository

// Assembles childless nodes, given in the order (display_order, name) that list() reads
// them, into the forest that list() answers. Siblings and the top level are ordered by
// display order, then by name in byte order.
std::vector<records::TaxNode> assemble_taxonomy_forest(std::vector<records::TaxNode> nodes);

}  // namespace keldrin::db
