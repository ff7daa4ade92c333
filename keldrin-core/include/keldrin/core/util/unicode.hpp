#pragma once
// Unicode text helpers over UTF-8 std::string. Invalid UTF-8 never fails a call: each
// maximal invalid sequence reads as one U+FFFD. Pure functions, safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace keldrin::util {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values (what users count as characters for length limits).
std::size_t count_scalar_values(std::string_view text);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;

// `text` without White_Space characters and U+FEFF (byte order mark) at both ends. The
// result views into `text`.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lowercase mapping, language-neutral, with final sigma ("ΟΔΥΣΣΕΥΣ" gives
// "οδυσσευς").
std::string to_lower_full(std::string_view text);

// Canonical decomposition (NFD).
std::string to_nfd(std::string_view text);

// UTF-8 to code points and back.
std::u32string utf8_to_utf32(std::string_view text);
std::string utf32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

}  // namespace keldrin::util
