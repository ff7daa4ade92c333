#pragma once
// Time-stamp tokens of optimistic concurrency that only ever move forward. A save stores
// `now` unless the stored token is not older than it (two saves within one millisecond, or
// a clock that stepped back); then it stores the stored token plus one millisecond. So a
// writer that still holds an earlier token can never match the new one.

#include <optional>
#include <string>
#include <string_view>

namespace keldrin::db::detail {

// The current time as a stored stamp ("2024-03-05T14:07:09.042Z").
std::string now_stamp();

// `now` when `stored` sorts before it; otherwise `stored` plus one millisecond, written in
// the same form. nullopt when that cannot be done: `stored` is no readable stamp, or the
// advanced stamp would not sort after it (the last millisecond of year 9999).
std::optional<std::string> advance_stamp(std::string_view stored, const std::string& now);

}  // namespace keldrin::db::detail
