#include "keldrin/core/templates/placeholder_tags.hpp"

#include <cstdint>

namespace keldrin::templates {
namespace {

struct Decoded {
  std::vector<char32_t> chars;
  std::vector<std::uint32_t> offsets;  // byte offset of each character, then the byte length
};

// Lenient decoding: the texts are UTF-8 already; a stray byte reads as one character so
// that offsets still advance.
Decoded decode(std::string_view text) {
  Decoded d;
  d.chars.reserve(text.size());
  d.offsets.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xE  ? 3
                      : (lead >> 3) == 0x1E ? 4
                                            : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    d.chars.push_back(len == 1 && lead >= 0x80 ? 0xFFFD : c);
    d.offsets.push_back(static_cast<std::uint32_t>(i));
    i += len;
  }
  d.offsets.push_back(static_cast<std::uint32_t>(text.size()));
  return d;
}

bool is_tag_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

bool is_line_break(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view trim_decoded(std::string_view text, const Decoded& d, std::size_t from,
                              std::size_t to) {
  while (from < to && is_tag_whitespace(d.chars[from])) ++from;
  while (to > from && is_tag_whitespace(d.chars[to - 1])) --to;
  return text.substr(d.offsets[from], d.offsets[to] - d.offsets[from]);
}

}  // namespace

std::optional<std::vector<PlaceholderToken>> scan_placeholder_tokens(std::string_view text) {
  // Counting characters is only needed when the bytes alone could exceed the cap.
  if (text.size() > kMaxScannedCharacters && count_characters(text) > kMaxScannedCharacters)
    return std::nullopt;
  const Decoded d = decode(text);
  const auto& c = d.chars;
  const std::uint32_t n = static_cast<std::uint32_t>(c.size());
  const std::uint32_t none = n + 1;

  // Backward passes: every close test below reads these tables only, so the whole scan is
  // a fixed number of linear passes whatever the text.
  std::vector<std::uint32_t> next_solid(n + 1), next_break(n + 1), next_closing(n + 1),
      first_close(n + 2);
  next_solid[n] = n;
  next_break[n] = n;
  next_closing[n] = n;
  for (std::uint32_t k = n; k-- > 0;) {
    next_solid[k] = is_tag_whitespace(c[k]) ? next_solid[k + 1] : k;
    next_break[k] = is_line_break(c[k]) ? k : next_break[k + 1];
  }
  for (std::uint32_t k = n; k-- > 0;) {
    const std::uint32_t after = next_solid[k + 1];
    next_closing[k] = c[k] == U']' && after < n && c[after] == U'}' ? k : next_closing[k + 1];
  }
  // The "}" that ends a tag whose name part ends at k, or none.
  const auto closing_brace = [&](std::uint32_t k) -> std::uint32_t {
    const std::uint32_t j = next_solid[k];
    if (j >= n) return none;
    if (c[j] == U'}') return j;
    if (c[j] != U'[') return none;
    const std::uint32_t q = next_closing[j + 1];
    if (q >= n || next_break[j] < q) return none;
    return next_solid[q + 1];
  };
  first_close[n + 1] = none;
  for (std::uint32_t k = n + 1; k-- > 0;)
    first_close[k] = closing_brace(k) != none ? k : first_close[k + 1];

  std::vector<PlaceholderToken> tokens;
  std::uint32_t i = 0;
  while (i < n) {
    if (c[i] != U'{') {
      ++i;
      continue;
    }
    const std::uint32_t p = i + 1;
    const std::uint32_t m = first_close[p];
    if (m == none || next_break[p] < m) {
      ++i;
      continue;
    }
    const std::uint32_t brace = closing_brace(m);
    tokens.push_back(
        {std::string(trim_decoded(text, d, p, m)), d.offsets[i], d.offsets[brace + 1]});
    i = brace + 1;
  }
  return tokens;
}

std::string_view trim_tag_whitespace(std::string_view text) {
  const Decoded d = decode(text);
  return trim_decoded(text, d, 0, d.chars.size());
}

SlotMatch descr_names_slot(const XmlIndex& index, std::size_t element,
                           const std::set<std::string>& tags) {
  const auto lookup = attribute_value_of(index, element, std::nullopt, "descr");
  if (!lookup.present) return SlotMatch::NotFound;
  if (!lookup.value) return SlotMatch::Undecodable;
  const auto tokens = scan_placeholder_tokens(*lookup.value);
  if (!tokens) return SlotMatch::NotFound;
  for (const auto& token : *tokens) {
    if (tags.contains(token.name)) return SlotMatch::Found;
  }
  return SlotMatch::NotFound;
}

SlotMatch picture_names_slot(const XmlIndex& index, std::string_view ns,
                             const std::set<std::string>& tags) {
  for (std::size_t e = 0; e < index.elements.size(); ++e) {
    if (!element_is(index, e, ns, "pic")) continue;
    const auto nv = first_child_named(index, e, ns, "nvPicPr");
    if (!nv) continue;
    const auto props = first_child_named(index, *nv, ns, "cNvPr");
    if (!props) continue;
    const SlotMatch match = descr_names_slot(index, *props, tags);
    if (match != SlotMatch::NotFound) return match;
  }
  return SlotMatch::NotFound;
}

std::optional<std::optional<std::size_t>> slot_index_for_attribute(
    const XmlIndex& index, std::size_t element, std::string_view local,
    const std::map<std::string, std::size_t>& slots) {
  const auto lookup = attribute_value_of(index, element, std::nullopt, local);
  if (!lookup.present) return std::optional<std::size_t>();
  if (!lookup.value) return std::nullopt;
  const auto tokens = scan_placeholder_tokens(*lookup.value);
  if (!tokens) return std::optional<std::size_t>();
  for (const auto& token : *tokens) {
    const auto it = slots.find(token.name);
    if (it != slots.end()) return std::optional<std::size_t>(it->second);
  }
  return std::optional<std::size_t>();
}

}  // namespace keldrin::templates
