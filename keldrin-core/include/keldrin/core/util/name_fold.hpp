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

// The version of the fold rule below. Raise it whenever the fold of some text changes:
// name keys stored under another version are recomputed once (the patient name-key
// backfill compares it with the version the vault records), so that stored keys and typed
// queries are folded alike.
inline constexpr int kNameFoldVersion = 2;

// Lowercases `text` (full mapping), writes every U+0111 (d with stroke, also from U+0110)
// as 'd' followed by U+0335 so the stroke behaves like an accent, decomposes canonically
// (NFD), then groups: each character outside U+0300-U+036F starts a group, each character
// inside joins the marks of the group before it (a leading mark is dropped). Group bases
// are folded: every White_Space character is a space (U+0020), a run of them one group;
// the final sigma ς is σ; U+2019 (the typographic apostrophe) is "'". This is the one fold
// of names: the stored name key, the name narrowing and the name matcher all go through it.
std::vector<CharGroup> decompose_name_chars(std::string_view text);

// The base characters of decompose_name_chars(text), with the spaces at either end
// dropped. Accents, the stroke of d and letter case do not survive: "  Đorđe   MÜLLER "
// gives "dorde muller", "ΟΔΥΣΣΕΥΣ" "οδυσσευσ", "O’Brien" "o'brien".
std::string fold_name_text(std::string_view text);

}  // namespace keldrin::util
