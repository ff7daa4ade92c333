#pragma once
// The recount marker that a restore leaves beside the database it swapped in: the stored tag
// counts describe the old database, so the next open switches them off and the background
// fill recounts them.

#include <filesystem>

#include "keldrin/core/db/open_database.hpp"

namespace keldrin::db {

class Pool;

// "<database file>.tag-stats-recount". The name is shared with every restore that ever
// wrote one, so it cannot change.
std::filesystem::path tag_stats_recount_marker(const std::filesystem::path& database);

namespace tag_stats {

// Switches the stored counts off when the marker is there, then removes the marker. The
// counts go off before the marker goes, so a stop in between only repeats the switch-off.
// A marker that cannot be checked is IoError; one that cannot be removed is logged as an
// error and the open goes on.
void honour_recount_marker(Pool& pool, const std::filesystem::path& database);

// honour_recount_marker as a step of the vault opener.
OpenStep recount_marker_open_step();

}  // namespace tag_stats
}  // namespace keldrin::db
