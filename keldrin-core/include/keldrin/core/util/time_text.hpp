#pragma once
// The text forms of time stamps and dates that the database stores and records carry.
//
// Time stamp: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters), milliseconds cut off rather
// than rounded, e.g. 2024-03-05T14:07:09.042Z. Text order equals time order (for years
// 0000-9999), which queries rely on when they compare stamps as strings.
// Date: "YYYY-MM-DD", e.g. 2012-03-05.
// Every function is pure or reads only the clock; safe on any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::util {

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// The stamp of `t`, which may lie before 1970 (floor, so -0.5 s gives
// 1969-12-31T23:59:59.500Z). Years outside 0-9999 are written with as many digits as
// they need and a sign when negative; such stamps no longer sort as text.
std::string format_utc_millis(UtcMillis t);

template <class Duration>
std::string format_utc_millis(std::chrono::sys_time<Duration> t) {
  return format_utc_millis(std::chrono::floor<std::chrono::milliseconds>(t));
}

// The stamp of the current UTC time plus `delta` (negative for the past), e.g. deadlines of
// 900 s or cut-offs of -14 days. Any delta is safe: even the extremes of nanoseconds stay
// within the years the stamp form can write.
std::string utc_now_plus(std::chrono::nanoseconds delta);

// Reads exactly the 24-character stamp form (a real calendar date, hour 00-23, minute and
// second 00-59). Anything else gives nullopt.
std::optional<UtcMillis> parse_utc_millis(std::string_view text);

// "YYYY-MM-DD"; `date` must be ok() and in years 0-9999.
std::string format_date_text(std::chrono::year_month_day date);
// Reads exactly "YYYY-MM-DD" naming a real calendar date; else nullopt.
std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text);

// Today's date in the local time zone of this process (TZ is re-read on each call).
std::chrono::year_month_day local_today();

// The date of birth stored for a patient created without one: `today` with the year
// lowered by 12, 29 February becoming 28 February when the target year is common.
std::string default_birth_date_for(std::chrono::year_month_day today);
// default_birth_date_for(local_today()): "today" is taken in one zone only, the local one,
// so the date cannot be a day off around midnight.
std::string default_birth_date();

}  // namespace keldrin::util
