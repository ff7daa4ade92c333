#pragma once
// Placeholder tags such as "{photo}" or "{xray [caption]}" in the alternative text of
// template pictures: the grammar, a scanner that runs in linear time with no backtracking
// (alternative texts come from template authors and may be hostile), and the lookups that
// turn the tags of one attribute into a picture slot. Pure functions, safe on any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

struct PlaceholderToken {
  std::string name;       // trimmed of tag whitespace, may be empty
  std::size_t start = 0;  // byte offset of "{"
  std::size_t end = 0;    // byte offset just past "}"

  bool operator==(const PlaceholderToken&) const = default;
};

// Texts of more characters than this are not scanned at all: the scanner's position tables
// cost a few machine words per character.
inline constexpr std::size_t kMaxScannedCharacters = 1'048'576;

// Every tag of the text in order, or nullopt when the text has more than
// kMaxScannedCharacters characters. A malformed tag is ordinary text.
std::optional<std::vector<PlaceholderToken>> scan_placeholder_tokens(std::string_view text);

// The text without leading and trailing tag whitespace (25 code points, the byte order
// mark included; U+0085, U+180E and U+200B are not among them).
std::string_view trim_tag_whitespace(std::string_view text);

enum class SlotMatch { NotFound, Found, Undecodable };

// Whether the unnamespaced `descr` of the element holds a tag that is one of `tags`.
SlotMatch descr_names_slot(const XmlIndex& index, std::size_t element,
                           const std::set<std::string>& tags);

// Whether some `pic` of `ns` has, through its first `nvPicPr` and that one's first `cNvPr`,
// a `descr` that names a slot; the first Found or Undecodable answer is final.
SlotMatch picture_names_slot(const XmlIndex& index, std::string_view ns,
                             const std::set<std::string>& tags);

// The slot of the first tag, in text order, of the unnamespaced attribute `local` whose
// name is a key of `slots`. Outer nullopt: undecodable; inner nullopt: no slot.
std::optional<std::optional<std::size_t>> slot_index_for_attribute(
    const XmlIndex& index, std::size_t element, std::string_view local,
    const std::map<std::string, std::size_t>& slots);

}  // namespace keldrin::templates
