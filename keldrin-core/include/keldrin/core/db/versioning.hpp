#pragma once
// Integer version counters that guard sets replaced as a whole (a patient's tags, a
// document's taxonomy, custom-field values). A reader hands out the counter with the set;
// a save passes it back and succeeds only while it is unchanged, advancing it by one.
//
// `table` and `column` are fixed names chosen by the caller, never request input; they are
// checked against a plain identifier pattern all the same.

#include <cstdint>
#include <string_view>

namespace keldrin::db {

class Connection;

// The counter of the row, or 0 when no row has that id.
std::int64_t read_version(Connection& executor, std::string_view table, std::string_view column,
                          std::string_view id);

// Advances the counter without comparison; a missing row is not an error.
void bump_version(Connection& executor, std::string_view table, std::string_view column,
                  std::string_view id);

// Advances the counter only if it still equals `expected`. Otherwise Conflict
// "<label> was modified by another session. Please reload and try again." when the row
// exists, NotFound "<label> not found" when it does not.
void bump_version_if_current(Connection& executor, std::string_view table, std::string_view column,
                             std::string_view id, std::string_view label, std::int64_t expected);

}  // namespace keldrin::db
