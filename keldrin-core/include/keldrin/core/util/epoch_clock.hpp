#pragma once
// Clock readings in the forms the stored records use: the 24-character UTC stamp, epoch
// milliseconds of the upload sessions, and a process-wide monotonic nanosecond count.
// Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::util {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds cut, never rounded up.
std::string format_utc_timestamp();

// Whole milliseconds since the Unix epoch; 0 before 1970 and from the year 10000 on.
std::uint64_t now_epoch_ms();
// The same rule for a given reading, in nanoseconds since the epoch (negative before it).
std::uint64_t epoch_ms_from_nanos(std::int64_t seconds, std::uint32_t nanos);

// Nanoseconds since a process-wide instant taken at the first use; never goes backwards.
std::uint64_t monotonic_now_ns();

// True for a stored time that lies after the reference (byte order) or that is not an
// RFC 3339 date-time; false for an absent one. Lets a caller treat a future and an unreadable
// time alike.
bool timestamp_after_or_malformed(const std::optional<std::string>& text,
                                  std::string_view reference);
// RFC 3339 date-time: full date, "T" (or "t"), time with optional fraction, "Z" or an offset.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace keldrin::util
