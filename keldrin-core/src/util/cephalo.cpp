#include "keldrin/core/util/cephalo.hpp"

#include <charconv>
#include <ctime>
#include <optional>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::util {
namespace {

using namespace std::chrono;

// Analysis norms are tabulated for living patients; a year outside this range is a typing
// error, not a birth date.
constexpr int kMinBirthYear = 1800;
constexpr int kMaxBirthYear = 2999;
// The repository's default date of birth lies this many years before the day of creation.
constexpr years kDefaultAge{12};

// The text before the first "T" or space.
std::string_view date_part(std::string_view text) {
  const std::size_t cut = text.find_first_of("T ");
  return cut == std::string_view::npos ? text : text.substr(0, cut);
}

// The calendar date in the process's time zone at `instant`.
std::optional<year_month_day> local_date_at(UtcMillis instant) {
  const std::time_t seconds =
      system_clock::to_time_t(time_point_cast<system_clock::duration>(instant));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
}

// The day on which the patient was created, as the repository saw it when it chose the
// default date of birth: the local date of a full time stamp, else the date as written.
std::optional<year_month_day> creation_date(std::string_view created_at) {
  const std::string_view trimmed = trim_white_space(created_at);
  if (const auto instant = parse_utc_millis(trimmed)) return local_date_at(*instant);
  return read_ymd_date(date_part(trimmed));
}

std::optional<std::int64_t> positive_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size() || value < 1) return std::nullopt;
  return value;
}

bool all_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool all_ascii_alnum(std::string_view text) {
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Splits at every `separator`; "a__b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = text.find(separator, start);
    if (next == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, next - start));
    start = next + 1;
  }
}

// "20240305-140709" or "20240305-140709-2": the analysis program's date and time stamp.
bool is_export_stamp(std::string_view part) {
  const std::vector<std::string_view> pieces = split(part, '-');
  if (pieces.size() < 2 || pieces.size() > 3) return false;
  if (pieces[0].size() != 8 || !all_ascii_digits(pieces[0])) return false;
  if (pieces[1].size() != 6 || !all_ascii_digits(pieces[1])) return false;
  return pieces.size() == 2 || (!pieces[2].empty() && all_ascii_digits(pieces[2]));
}

}  // namespace

std::string cephalo_birth_date(std::string_view date_of_birth) {
  const auto date = read_ymd_date(date_part(trim_white_space(date_of_birth)));
  if (!date) throw AppError::validation(kCephaloBirthDateUnusable);
  const int y = static_cast<int>(date->year());
  if (y < kMinBirthYear || y > kMaxBirthYear) throw AppError::validation(kCephaloBirthDateUnusable);
  return format_date_text(*date);
}

bool is_default_birth_date(std::string_view date_of_birth, std::string_view created_at) {
  const auto created = creation_date(created_at);
  if (!created) return false;
  std::string birth;
  try {
    birth = cephalo_birth_date(date_of_birth);
  } catch (const AppError&) {
    return false;  // an unusable date of birth is not the default one either
  }
  // A default before year 0 cannot be written, nor equal a usable birth date.
  if (created->year() - kDefaultAge < year{0}) return false;
  return birth == default_birth_date_for(*created);
}

std::vector<std::int64_t> export_image_numbers(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  if (!all_ascii_alnum(file_name.substr(dot + 1))) return {};
  const std::vector<std::string_view> parts = split(file_name.substr(0, dot), '_');
  if (parts.size() < 3) return {};
  if (!is_export_stamp(parts.back())) return {};

  const std::string_view image_part = parts[parts.size() - 2];
  constexpr std::string_view kImagePrefix = "IMG";
  if (!image_part.starts_with(kImagePrefix) || image_part.size() <= kImagePrefix.size()) return {};
  std::vector<std::int64_t> numbers;
  for (const std::string_view piece : split(image_part.substr(kImagePrefix.size()), '-')) {
    const auto number = positive_number(piece);
    if (!number) return {};
    numbers.push_back(*number);
  }
  return numbers;
}

}  // namespace keldrin::util
