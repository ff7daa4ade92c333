#include "keldrin/core/import/text_helpers.hpp"

#include <unicode/utf8.h>

#include <functional>

namespace keldrin::import {
namespace {

// Calls `each(code point, its UTF-8 text)` for every scalar value.
void for_each_char(std::string_view text,
                   const std::function<void(char32_t, std::string_view)>& each) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      each(U'\uFFFD', "\xEF\xBF\xBD");
    } else {
      each(static_cast<char32_t>(c),
           text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
}

bool is_unsafe_nine(char32_t c) {
  return c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
         c == U'\\' || c == U'|';
}
bool is_c1(char32_t c) { return c >= 0x7F && c <= 0x9F; }

bool is_name_separator(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
      (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
      c == 0x3000)
    return true;
  return c == U'\'' || c == U'(' || c == U')' || c == U',' || c == U'-' || c == U'.' || c == U'/' ||
         c == 0x2019;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

}  // namespace

std::vector<std::string> split_name_tokens(std::string_view text) {
  std::vector<std::string> out(1);
  for_each_char(text, [&](char32_t c, std::string_view utf8) {
    if (is_name_separator(c))
      out.emplace_back();
    else
      out.back().append(utf8);
  });
  return out;
}

std::string blank_unsafe_name_chars(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c, std::string_view utf8) {
    if (is_unsafe_nine(c) || c < 0x20 || is_c1(c))
      out.push_back(' ');
    else
      out.append(utf8);
  });
  return out;
}

std::string underscore_unsafe_name_chars(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c, std::string_view utf8) {
    if (is_unsafe_nine(c) || c < 0x20)
      out.push_back('_');
    else
      out.append(utf8);
  });
  return out;
}

std::string drop_colon_and_controls(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c, std::string_view utf8) {
    if (c != U':' && c >= 0x20 && !is_c1(c)) out.append(utf8);
  });
  return out;
}

std::string keep_ascii_alphanumerics(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

std::string keep_ascii_alphanumerics_prefix(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

std::string instance_lock_held_text() { return "another instance already holds the lock"; }
std::string instance_lock_io_text(std::string_view io_error) {
  return "instance lock I/O error: " + std::string(io_error);
}

}  // namespace keldrin::import
