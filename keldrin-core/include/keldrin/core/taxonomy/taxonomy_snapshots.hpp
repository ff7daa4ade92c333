#pragma once
// A version history of the taxonomy's structure. A snapshot is every node at one moment
// (structure only: no tagging, no edit counters), stored as one compact JSON text in id
// order, so that one tree always gives the same bytes. Snapshots accumulate; nothing
// deletes them.

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/taxonomy.hpp"

namespace keldrin::db {

class Pool;

namespace taxonomy_snapshot_repository {

// Takes a snapshot unless the tree equals the latest one byte for byte; then nothing is
// inserted, whatever the label and author. label and created_by are stored as given.
// Without a lock: two concurrent calls on one tree may both insert.
void create(Pool& pool, const std::optional<std::string>& label,
            const std::optional<std::string>& created_by);

// Every snapshot, newest first (equal times by descending id); never the payload.
std::vector<records::SnapshotSummary> list(Pool& pool);

}  // namespace taxonomy_snapshot_repository

// The stored form of a tree: the compact JSON array of the nodes, as given.
std::string taxonomy_snapshot_payload(const std::vector<records::SnapshotNode>& nodes);

}  // namespace keldrin::db
