#pragma once
// Text rules shared by the role and access-group checks. Lengths are counted in Unicode
// scalar values, as users count characters, never in bytes.

#include <cstddef>
#include <string_view>

#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/utf8_decode.hpp"

namespace keldrin::auth::detail {

// `text` without White_Space characters at either end (a byte order mark is not White_Space
// and stays).
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!util::is_unicode_whitespace(util::next_code_point(text, next).value)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = util::previous_code_point_start(text, begin, end);
    std::size_t probe = start;
    if (!util::is_unicode_whitespace(util::next_code_point(text, probe).value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The first `count` characters of `text`.
inline std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    util::next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

// C0 controls, DEL and the C1 controls.
inline bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

inline bool contains_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control(util::next_code_point(text, pos).value)) return true;
  }
  return false;
}

}  // namespace keldrin::auth::detail
