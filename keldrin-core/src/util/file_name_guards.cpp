#include "keldrin/core/util/file_name_guards.hpp"

#include <algorithm>
#include <array>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::util {
namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// The longest reserved name has 4 bytes; anything this long cannot be one, so the fold below
// never needs more room.
constexpr std::size_t kReservedStemLimit = 16;

bool replaced_by_space(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::u32string_view trim_white(std::u32string_view text) noexcept {
  while (!text.empty() && is_unicode_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Drops trailing white space of a UTF-8 text, one code point at a time from the end.
std::string_view drop_trailing_white(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::u32string last = utf8_to_utf32(text.substr(start));
    if (last.size() != 1 || !is_unicode_whitespace(last.front())) break;
    text = text.substr(0, start);
  }
  return text;
}

}  // namespace

bool is_reserved_device_name(std::string_view text) noexcept {
  const std::string_view stem = drop_trailing_white(text.substr(0, text.find('.')));
  if (stem.size() >= kReservedStemLimit) return false;
  std::array<char, kReservedStemLimit> folded{};
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(folded.data(), stem.size());
  return std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), lower) !=
         kReservedDeviceNames.end();
}

bool has_path_separator_chars(std::string_view text) noexcept {
  if (text.empty()) return true;
  if (text.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return true;
  if (text.find_first_not_of('.') == std::string_view::npos) return true;
  return is_reserved_device_name(text);
}

std::string truncate_file_name(std::string_view name, std::size_t max_chars) {
  if (count_scalar_values(name) <= max_chars) return std::string(name);
  const std::u32string chars = utf8_to_utf32(name);
  const std::size_t dot = chars.rfind(U'.');
  if (dot != std::u32string::npos && dot > 0) {
    const std::size_t extension = chars.size() - dot;
    if (extension < max_chars) {
      return utf32_to_utf8(std::u32string_view(chars).substr(0, max_chars - extension)) +
             utf32_to_utf8(std::u32string_view(chars).substr(dot));
    }
  }
  return utf32_to_utf8(std::u32string_view(chars).substr(0, max_chars));
}

std::string sanitize_file_name(std::string_view name, std::size_t max_chars) {
  std::u32string chars = utf8_to_utf32(name);
  for (char32_t& c : chars) {
    if (replaced_by_space(c)) c = U' ';
  }
  // Runs of white space become one space; leading and trailing runs go.
  std::u32string joined;
  joined.reserve(chars.size());
  bool pending_space = false;
  for (char32_t c : chars) {
    if (is_unicode_whitespace(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  std::u32string_view rest(joined);
  for (;;) {
    const std::size_t before = rest.size();
    while (!rest.empty() && rest.back() == U'.') rest.remove_suffix(1);
    rest = trim_white(rest);
    if (rest.size() == before) break;
  }
  if (rest.empty()) return std::string(kFallbackFileName);
  std::string safe = truncate_file_name(utf32_to_utf8(rest), max_chars);
  if (is_reserved_device_name(safe)) safe = truncate_file_name("_" + safe, max_chars);
  return safe;
}

}  // namespace keldrin::util
