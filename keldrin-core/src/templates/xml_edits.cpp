#include "keldrin/core/templates/xml_edits.hpp"

#include <algorithm>
#include <tuple>

namespace keldrin::templates {

void XmlEdits::add_attribute(std::size_t element, std::string qualified_name,
                             std::string_view value) {
  auto& list = added_attributes[element];
  for (const auto& [name, _] : list) {
    if (name == qualified_name) return;
  }
  list.emplace_back(std::move(qualified_name), escape_xml_attribute(value, '"'));
}

std::string escape_xml_attribute(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote == '"' ? "&quot;" : "\"";
        break;
      case '\'':
        out += quote == '\'' ? "&apos;" : "'";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool set_attribute_value(XmlEdits& edits, const XmlIndex& index, std::size_t attribute,
                         std::string_view value) {
  if (edits.removed_attributes.contains(attribute)) return true;
  const auto current = attribute_value(index, attribute);
  if (!current) return false;
  if (*current == value) {
    edits.attribute_values.erase(attribute);
    return true;
  }
  edits.attribute_values[attribute] =
      escape_xml_attribute(value, index.attributes[attribute].quote);
  return true;
}

bool set_namespaced_attribute(const XmlIndex& index, XmlEdits& edits, std::size_t element,
                              std::string_view ns, std::string_view preferred_prefix,
                              std::string_view local, std::string_view value) {
  const auto found = namespace_prefix_in_scope(index, element, ns);
  if (!found) return false;
  std::string prefix;
  if (*found) {
    prefix = **found;
  } else {
    for (int n = 1;; ++n) {
      std::string candidate(preferred_prefix);
      if (n > 1) candidate += std::to_string(n);
      if (candidate == "xml" || candidate == "xmlns") continue;
      if (ancestor_has_attribute(index, element, "xmlns:" + candidate)) continue;
      prefix = std::move(candidate);
      break;
    }
    edits.add_attribute(element, "xmlns:" + prefix, ns);
  }
  edits.add_attribute(element, prefix + ":" + std::string(local), value);
  return true;
}

std::optional<std::string> apply_xml_edits(const XmlEdits& edits, const XmlIndex& index) {
  struct Splice {
    std::size_t start, end, order;
    std::string text;
  };
  std::vector<Splice> splices;
  const auto add = [&](std::size_t start, std::size_t end, std::string text) {
    splices.push_back({start, end, splices.size(), std::move(text)});
  };
  const auto element_end = [&](std::size_t e) {
    const XmlElement& el = index.elements[e];
    return el.end_tag ? el.end_tag->end : el.start_tag.end;
  };
  const auto dropped = [&](std::size_t e) {
    return ancestor_in_set(index, e, edits.removed_elements);
  };
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  };

  for (const std::size_t e : edits.removed_elements) {
    const auto parent = index.elements[e].parent;
    if (parent && ancestor_in_set(index, *parent, edits.removed_elements)) continue;
    const auto replacement = edits.element_replacements.find(e);
    add(index.elements[e].start_tag.begin, element_end(e),
        replacement == edits.element_replacements.end() ? std::string() : replacement->second);
  }
  for (const std::size_t a : edits.removed_attributes) {
    if (dropped(index.attributes[a].owner)) continue;
    add(index.attributes[a].span.begin, index.attributes[a].span.end, {});
  }
  for (const auto& [a, value] : edits.attribute_values) {
    if (dropped(index.attributes[a].owner) || edits.removed_attributes.contains(a)) continue;
    add(index.attributes[a].value.begin, index.attributes[a].value.end, value);
  }
  for (const auto& [e, list] : edits.added_attributes) {
    if (dropped(e)) continue;
    std::string text;
    for (const auto& [name, value] : list) text += " " + name + "=\"" + value + "\"";
    add(index.elements[e].insertion_point, index.elements[e].insertion_point, std::move(text));
  }
  for (const auto& [e, list] : edits.inserted_before) {
    if (dropped(e)) continue;
    add(index.elements[e].start_tag.begin, index.elements[e].start_tag.begin, joined(list));
  }
  for (const auto& [e, list] : edits.appended_content) {
    if (dropped(e)) continue;
    const XmlElement& el = index.elements[e];
    if (el.end_tag) {
      add(el.end_tag->begin, el.end_tag->begin, joined(list));
    } else {
      add(el.start_tag.end - 2, el.start_tag.end,
          ">" + joined(list) + "</" + std::string(index.qualified_name(e)) + ">");
    }
  }
  for (const auto& [e, list] : edits.inserted_after) {
    if (dropped(e)) continue;
    add(element_end(e), element_end(e), joined(list));
  }

  std::sort(splices.begin(), splices.end(), [](const Splice& x, const Splice& y) {
    return std::tie(x.start, x.end, x.order) < std::tie(y.start, y.end, y.order);
  });
  std::string out;
  out.reserve(index.text.size());
  std::size_t copied = 0;
  for (const Splice& s : splices) {
    if (s.start < copied) return std::nullopt;
    out.append(index.text, copied, s.start - copied);
    out += s.text;
    copied = s.end;
  }
  out.append(index.text, copied, std::string::npos);
  return out;
}

}  // namespace keldrin::templates
