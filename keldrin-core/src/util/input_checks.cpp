#include "keldrin/core/util/input_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/utf8_decode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::util {
namespace {

// Reads `min_digits` to `max_digits` ASCII digits at text[pos] and advances pos.
std::optional<unsigned> read_digits(std::string_view text, std::size_t& pos, std::size_t min_digits,
                                    std::size_t max_digits) {
  unsigned value = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < min_digits) return std::nullopt;
  return value;
}

bool read_hyphen(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '-') return false;
  ++pos;
  return true;
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Script engines treat these keys as list positions: 0 to 2^32 - 2, written without a
// leading zero. A part name of that form would land in an array slot instead of a map key.
bool is_canonical_array_index(std::string_view text) {
  constexpr std::uint64_t kMaxArrayIndex = 4'294'967'294;
  if (!is_ascii_digits(text)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  if (text.size() > 10) return false;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= kMaxArrayIndex;
}

// Names that every script object inherits; a part of that name would shadow them.
constexpr std::array<std::string_view, 12> kInheritedNames = {
    "valueOf",          "toString",         "__proto__",        "constructor",
    "isPrototypeOf",    "hasOwnProperty",   "toLocaleString",   "__defineGetter__",
    "__defineSetter__", "__lookupGetter__", "__lookupSetter__", "propertyIsEnumerable",
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_code_point(text, next).value)) break;
    begin = next;
  }
  // Scan forward and remember where the last non-blank character ended: UTF-8 cannot be
  // decoded backwards reliably when it may be invalid.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const bool blank = is_unicode_whitespace(next_code_point(text, pos).value);
    if (!blank) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::chrono::year_month_day> read_ymd_date(std::string_view text) {
  std::size_t pos = 0;
  const auto year = read_digits(text, pos, 1, 4);
  if (!year || !read_hyphen(text, pos)) return std::nullopt;
  const auto month = read_digits(text, pos, 1, 2);
  if (!month || !read_hyphen(text, pos)) return std::nullopt;
  const auto day = read_digits(text, pos, 1, 2);
  if (!day || pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                         std::chrono::month{*month}, std::chrono::day{*day}};
  if (!date.ok()) return std::nullopt;
  return date;
}

void validate_patient_id(const std::optional<std::string>& patient_id) {
  if (!patient_id) return;
  // 36 characters leave only the hyphenated form among those the reader accepts.
  if (patient_id->size() != 36 || !parse_uuid(*patient_id))
    throw AppError::validation(kChosenPatientIdInvalid);
}

std::int64_t parse_signed_decimal(const std::optional<std::string_view>& text) {
  if (!text) return 0;
  std::string_view number = *text;
  bool plus = false;
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    plus = true;
  }
  // One sign at most: "+-5" and "--5" are not numbers.
  const std::string_view magnitude = !plus && number.starts_with('-') ? number.substr(1) : number;
  if (!is_ascii_digits(magnitude)) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return 0;
  return value;
}

CleanFileName clean_file_name(std::string_view path_or_name) {
  const std::size_t separator = path_or_name.find_last_of("/\\");
  const std::string_view last =
      separator == std::string_view::npos ? path_or_name : path_or_name.substr(separator + 1);

  std::string kept;
  kept.reserve(last.size());
  for (const char32_t c : utf8_to_utf32(last)) {
    if (c == U':' || is_control(c)) continue;
    append_utf8(kept, c);
  }
  const std::string name(trim_white_space(kept));

  if (name.find_first_not_of('.') == std::string::npos) return {{}, kUnusableFileName};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {{}, kNoFileExtension};
  return {name, {}};
}

std::optional<std::string> package_part_name(std::string_view bytes) {
  if (bytes.empty() || !is_valid_utf8(bytes)) return std::nullopt;
  if (bytes.front() == '/' || bytes.find('\0') != std::string_view::npos ||
      bytes.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (is_canonical_array_index(bytes)) return std::nullopt;
  if (std::find(kInheritedNames.begin(), kInheritedNames.end(), bytes) != kInheritedNames.end())
    return std::nullopt;

  std::string_view path = bytes;
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(bytes);
}

std::optional<std::string> package_part_name(std::span<const std::uint8_t> bytes) {
  return package_part_name(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace keldrin::util
