#pragma once
// Private to the auth module: reading the times stored in `sessions`. Rows written by this
// system all have the 24-character form, but the table may hold rows written by earlier
// builds or by the column default, so the reader takes any RFC 3339 time stamp.

#include <chrono>
#include <optional>
#include <string_view>

namespace keldrin::auth::detail {

using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;

// A date, then "T", "t" or a blank, hh:mm:ss, an optional fraction (digits past the sixth
// are dropped), then "Z", "z" or a numeric offset "+hh:mm"/"-hh:mm"; converted to UTC.
// Anything else, or a date or time that does not exist, gives nullopt.
std::optional<UtcMicros> parse_rfc3339(std::string_view text);

}  // namespace keldrin::auth::detail
