#pragma once
// Switching the stored tag totals off: after that every search counts exactly until a full
// recount switches them on again.

namespace keldrin::db {

class Connection;

namespace tag_stats {

// "UPDATE tag_stats_state SET valid = 0 WHERE id = 1 AND valid = 1"; whether a row changed.
// Concurrent callers are safe: only the first changes the row. Throws DatabaseError.
bool switch_off_if_on(Connection& connection);

}  // namespace tag_stats
}  // namespace keldrin::db
