#include "keldrin/core/util/epoch_clock.hpp"

#include <chrono>
#include <limits>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::util {
namespace {

// The first millisecond of the year 10000: the stamp form has four digits of year.
constexpr std::uint64_t kEndOfYear9999Ms = 253'402'300'800'000ULL;

bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}
int number(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::string format_utc_timestamp() {
  return format_utc_millis(
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

std::uint64_t epoch_ms_from_nanos(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(seconds);
  if (secs > std::numeric_limits<std::uint64_t>::max() / 1000) return 0;
  const std::uint64_t ms = secs * 1000 + nanos / 1'000'000;
  return ms >= kEndOfYear9999Ms ? 0 : ms;
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return epoch_ms_from_nanos(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

std::uint64_t monotonic_now_ns() {
  static const auto base = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  if (now < base) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - base).count());
}

bool is_rfc3339_date_time(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2)) {
    return false;
  }
  if (t[10] != 'T' && t[10] != 't') return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
    return false;
  const int year = number(t, 0, 4);
  const int month = number(t, 5, 2);
  const int day = number(t, 8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return false;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i == t.size()) return false;
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
  if (t[i] != '+' && t[i] != '-') return false;
  return i + 6 == t.size() && digits(t, i + 1, 2) && t[i + 3] == ':' && digits(t, i + 4, 2) &&
         number(t, i + 1, 2) <= 23 && number(t, i + 4, 2) <= 59;
}

bool timestamp_after_or_malformed(const std::optional<std::string>& text,
                                  std::string_view reference) {
  if (!text) return false;
  if (std::string_view(*text) > reference) return true;
  return !is_rfc3339_date_time(*text);
}

}  // namespace keldrin::util
