#pragma once
// The one UTF-8 decoder of the text checks: every check that walks code points reads them
// the same way, so a byte sequence never counts as valid in one check and not in another.

#include <cstddef>
#include <string_view>

namespace keldrin::util {

struct CodePoint {
  char32_t value;  // U+FFFD for an invalid sequence
  bool valid;
};

// Decodes the code point at text[pos] and advances pos past it. An invalid sequence is
// consumed as its maximal valid prefix (at least one byte), as the Unicode standard
// recommends for replacement, and reads as U+FFFD.
inline CodePoint next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return {lead, true};
  }
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return {0xFFFD, false};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return {0xFFFD, false};
    }
    const unsigned char b = byte(i);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;
      return {0xFFFD, false};
    }
    value = (value << 6) | (b & 0x3F);
  }
  pos = i;
  return {value, true};
}

// Start of the code point that ends at `end` (> floor), never before `floor`. For invalid
// text this may not match the forward decoder's grouping, which only matters for trimming,
// where the bytes are then kept.
inline std::size_t previous_code_point_start(std::string_view text, std::size_t floor,
                                             std::size_t end) {
  std::size_t start = end - 1;
  int continuation = 0;
  while (start > floor && continuation < 3 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++continuation;
  }
  // Accept the candidate only if it decodes to exactly [start, end); else step one byte.
  std::size_t probe = start;
  next_code_point(text, probe);
  return probe == end ? start : end - 1;
}

}  // namespace keldrin::util
