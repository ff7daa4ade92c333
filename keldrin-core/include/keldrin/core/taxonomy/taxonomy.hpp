#pragma once
// The taxonomy tree as a sorted forest. The tree has no state beyond its table: every call
// reads all nodes with one statement and assembles them in memory.

#include <cstdint>
#include <vector>

#include "keldrin/core/records/taxonomy.hpp"

namespace keldrin::db {

class Pool;

namespace taxonomy_node_repository {

// Every node, as a forest of top-level nodes with their subtrees. A node whose parent row is
// missing, and one node of each stored cycle, is listed at the top level: no node is lost.
std::vector<records::TaxNode> list(Pool& pool);

}  // namespace taxonomy_node_repository

// Assembles childless nodes, given in the order (display_order, name) that list() reads
// them, into the forest that list() answers. Siblings and the top level are ordered by
// display order, then by name in byte order.
std::vector<records::TaxNode> assemble_taxonomy_forest(std::vector<records::TaxNode> nodes);

}  // namespace keldrin::db
