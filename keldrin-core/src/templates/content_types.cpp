#include "keldrin/core/templates/content_types.hpp"

#include "keldrin/core/templates/package_references.hpp"

namespace keldrin::templates {

std::optional<ContentTypes> parse_content_types(std::string text) {
  auto index = parse_xml_index(std::move(text));
  if (!index) return std::nullopt;
  const auto root = document_element(*index);
  if (!root) return std::nullopt;
  ContentTypes types{std::move(*index), *root, {}, {}};
  const XmlIndex& x = types.index;
  for (auto child = x.elements[*root].first_child; child; child = x.elements[*child].next_sibling) {
    const auto type = attribute_value_of(x, *child, std::nullopt, "ContentType");
    if (type.failed()) return std::nullopt;
    if (element_is(x, *child, kContentTypesNs, "Default")) {
      const auto ext = attribute_value_of(x, *child, std::nullopt, "Extension");
      if (ext.failed()) return std::nullopt;
      types.defaults.push_back({*child, ext.value.value_or(""), type.value.value_or("")});
    } else if (element_is(x, *child, kContentTypesNs, "Override")) {
      const auto name = attribute_value_of(x, *child, std::nullopt, "PartName");
      if (name.failed()) return std::nullopt;
      std::string part = name.value.value_or("");
      if (part.starts_with('/')) part.erase(0, 1);
      types.overrides.push_back({*child, std::move(part), type.value.value_or("")});
    }
  }
  return types;
}

std::optional<std::string> find_default_content_type(const ContentTypes& types,
                                                     std::string_view extension) {
  if (extension.size() != 3 && extension.size() != 4) return std::nullopt;
  for (const auto& d : types.defaults) {
    if (equal_ascii_ci(d.extension, extension)) return d.content_type;
  }
  return std::nullopt;
}

void add_default_content_type(const ContentTypes& types, XmlEdits& edits,
                              std::string_view extension, std::string_view content_type) {
  std::string markup = "<Default Extension=\"" + escape_xml_attribute(extension, '"') +
                       "\" ContentType=\"" + escape_xml_attribute(content_type, '"') + "\"/>";
  if (!types.defaults.empty()) {
    edits.insert_after(types.defaults.back().element, std::move(markup));
  } else if (!types.overrides.empty()) {
    edits.insert_before(types.overrides.front().element, std::move(markup));
  } else {
    edits.append_content(types.root, std::move(markup));
  }
}

void add_png_override(std::size_t element, XmlEdits& edits, std::string_view part_name) {
  edits.append_content(element, "<Override PartName=\"/" + escape_xml_attribute(part_name, '"') +
                                    "\" ContentType=\"image/png\"/>");
}

}  // namespace keldrin::templates
