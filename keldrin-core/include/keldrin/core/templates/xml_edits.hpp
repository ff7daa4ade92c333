#pragma once
// Changes to one template XML part, recorded against its XmlIndex and written back as
// splices of the unedited text: bytes no edit touches are copied unchanged. A set is valid
// only with the index it was built against; both belong to one call on one thread.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

struct XmlEdits {
  std::map<std::size_t, std::string> attribute_values;  // raw, escaped for the attribute's quote
  std::set<std::size_t> removed_attributes;
  std::set<std::size_t> removed_elements;
  std::map<std::size_t, std::string> element_replacements;
  std::map<std::size_t, std::vector<std::pair<std::string, std::string>>> added_attributes;
  std::map<std::size_t, std::vector<std::string>> appended_content;
  std::map<std::size_t, std::vector<std::string>> inserted_before;
  std::map<std::size_t, std::vector<std::string>> inserted_after;

  void remove_element(std::size_t element) { removed_elements.insert(element); }
  void remove_attribute(std::size_t attribute) {
    removed_attributes.insert(attribute);
    attribute_values.erase(attribute);
  }
  void replace_element(std::size_t element, std::string markup) {
    removed_elements.insert(element);
    element_replacements[element] = std::move(markup);
  }
  void append_content(std::size_t element, std::string markup) {
    appended_content[element].push_back(std::move(markup));
  }
  void insert_before(std::size_t element, std::string markup) {
    inserted_before[element].push_back(std::move(markup));
  }
  void insert_after(std::size_t element, std::string markup) {
    inserted_after[element].push_back(std::move(markup));
  }
  // An unnamespaced (or already prefixed) attribute; the first one queued under a name wins.
  void add_attribute(std::size_t element, std::string qualified_name, std::string_view value);
};

// The text with tab, line feed, carriage return, "&", "<", ">" and the delimiting quote
// written as references; the other quote character is copied unchanged.
std::string escape_xml_attribute(std::string_view text, char quote);

// False when the current value cannot be decoded. Setting the value an attribute already
// has drops any pending change, so its bytes stay exactly as written.
bool set_attribute_value(XmlEdits& edits, const XmlIndex& index, std::size_t attribute,
                         std::string_view value);

// Adds `local` in namespace `ns` to the element, with the prefix in scope for `ns` or a
// new declaration of `preferred_prefix` (or a free numbered variant). False on an
// undecodable declaration.
bool set_namespaced_attribute(const XmlIndex& index, XmlEdits& edits, std::size_t element,
                              std::string_view ns, std::string_view preferred_prefix,
                              std::string_view local, std::string_view value);

// The new text, or nullopt when two splices overlap.
std::optional<std::string> apply_xml_edits(const XmlEdits& edits, const XmlIndex& index);

}  // namespace keldrin::templates
