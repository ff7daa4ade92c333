#pragma once
// Request records of the host interface for editing the taxonomy tree and restoring its
// snapshots (the tagging requests, shared with the service, are in records/taxonomy.hpp).
// Every key is required. `expected_version` is the version of the node the edit names (of
// the parent for a reordering), as the caller last read it.

#include <cstdint>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// Body of `create_taxonomy_root`; the scope is checked by the operation.
struct CreateTaxonomyRootArgs {
  std::string name;
  std::string scope;

  bool operator==(const CreateTaxonomyRootArgs&) const = default;
};
KELDRIN_JSON_DECLARE(CreateTaxonomyRootArgs)

// Body of `create_taxonomy_node`.
struct CreateTaxonomyNodeArgs {
  std::string parent_id;
  std::string name;
  bool fdi_enabled = false;

  bool operator==(const CreateTaxonomyNodeArgs&) const = default;
};
KELDRIN_JSON_DECLARE(CreateTaxonomyNodeArgs)

// Body of `rename_taxonomy_node`.
struct RenameTaxonomyNodeArgs {
  std::string id;
  std::string new_name;
  std::int64_t expected_version = 0;

  bool operator==(const RenameTaxonomyNodeArgs&) const = default;
};
KELDRIN_JSON_DECLARE(RenameTaxonomyNodeArgs)

// Body of `move_taxonomy_node`; a node never becomes a root by moving.
struct MoveTaxonomyNodeArgs {
  std::string id;
  std::string new_parent_id;
  std::int64_t expected_version = 0;

  bool operator==(const MoveTaxonomyNodeArgs&) const = default;
};
KELDRIN_JSON_DECLARE(MoveTaxonomyNodeArgs)

// Body of `reorder_taxonomy_nodes`: every child of the parent, in the new order.
struct ReorderTaxonomyNodesArgs {
  std::string parent_id;
  std::vector<std::string> ordered_ids;
  std::int64_t expected_version = 0;

  bool operator==(const ReorderTaxonomyNodesArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ReorderTaxonomyNodesArgs)

// Body of `delete_taxonomy_node`: the node with its whole subtree.
struct DeleteTaxonomyNodeArgs {
  std::string id;
  std::int64_t expected_version = 0;

  bool operator==(const DeleteTaxonomyNodeArgs&) const = default;
};
KELDRIN_JSON_DECLARE(DeleteTaxonomyNodeArgs)

// Body of `set_taxonomy_node_fdi`: tooth numbering on or off.
struct SetTaxonomyNodeFdiArgs {
  std::string id;
  bool enabled = false;
  std::int64_t expected_version = 0;

  bool operator==(const SetTaxonomyNodeFdiArgs&) const = default;
};
KELDRIN_JSON_DECLARE(SetTaxonomyNodeFdiArgs)

// Body of `restore_taxonomy_snapshot`.
struct RestoreTaxonomySnapshotArgs {
  std::string id;

  bool operator==(const RestoreTaxonomySnapshotArgs&) const = default;
};
KELDRIN_JSON_DECLARE(RestoreTaxonomySnapshotArgs)

}  // namespace keldrin::api
