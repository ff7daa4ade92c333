#include "keldrin/core/util/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace keldrin::util {
namespace {

using namespace std::chrono;

// Parses exactly `n` ASCII digits at text[pos].
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<year_month_day> read_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = digits(text, 0, 4);
  const auto m = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

std::string format_utc_millis(UtcMillis t) {
  const auto day_start = floor<days>(t);
  const year_month_day date{day_start};
  const hh_mm_ss clock{t - day_start};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string utc_now_plus(std::chrono::nanoseconds delta) {
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  // In 128 bits: now + delta can exceed the 64-bit nanosecond range near its ends.
  const __int128 sum = static_cast<__int128>(now.time_since_epoch().count()) + delta.count();
  __int128 millis = sum / 1'000'000;
  if (sum % 1'000'000 < 0) --millis;  // floor, not truncation toward zero
  // Both terms lie within +-292 years of 1970, so the result stays within years 1385-2555
  // and fits the stamp form.
  return format_utc_millis(UtcMillis{milliseconds{static_cast<std::int64_t>(millis)}});
}

std::optional<UtcMillis> parse_utc_millis(std::string_view text) {
  if (text.size() != 24 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  const auto date = read_date(text.substr(0, 10));
  const auto h = digits(text, 11, 2);
  const auto m = digits(text, 14, 2);
  const auto s = digits(text, 17, 2);
  const auto ms = digits(text, 20, 3);
  if (!date || !h || !m || !s || !ms || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  return UtcMillis{sys_days{*date}} + hours{*h} + minutes{*m} + seconds{*s} + milliseconds{*ms};
}

std::string format_date_text(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<year_month_day> parse_date_text(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return read_date(text);
}

year_month_day local_today() {
  // glibc's localtime_r reads TZ only once per process unless told to look again.
  ::tzset();
  const std::time_t now = system_clock::to_time_t(system_clock::now());
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    // Only a clock far outside the calendar gets here; UTC is the best remaining answer.
    return year_month_day{floor<days>(system_clock::now())};
  }
  return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
}

std::string default_birth_date_for(year_month_day today) {
  year_month_day birth{today.year() - years{12}, today.month(), today.day()};
  if (!birth.ok())
    birth = year_month_day{birth.year(), birth.month(), day{28}};  // 29 February, common year
  return format_date_text(birth);
}

std::string default_birth_date() { return default_birth_date_for(local_today()); }

}  // namespace keldrin::util
