#pragma once
// Accent- and case-insensitive forms of person names, used for the stored name key, the
// word-by-word name search and the free-text name match. Pure functions, safe on any thread.

#include <string>
#include <string_view>
#include <vector>

namespace keldrin::util {

// One base character with the combining marks of U+0300-U+036F that follow it after
// lowercasing and canonical decomposition, in canonical order.
struct CharGroup {
  char32_t base = 0;
  std::u32string marks;

  bool operator==(const CharGroup&) const = default;
};

// Lowercases `text` (full mapping), writes every U+0111 (d with stroke, also from U+0110)
// as 'd' followed by U+0335 so the stroke behaves like an accent, decomposes canonically
// (NFD), then groups: each character outside U+0300-U+036F starts a group, each character
// inside joins the marks of the group before it (a leading mark is dropped).
std::vector<CharGroup> decompose_name_chars(std::string_view text);

// The base characters of decompose_name_chars(text), with each run of White_Space
// collapsed to one space and none at either end. Accents, the stroke of d and letter case
// do not survive: "  Đorđe   MÜLLER " gives "dorde muller".
std::string fold_name_text(std::string_view text);

}  // namespace keldrin::util
