#pragma once
// A template's XML part read once into flat lists of elements and attributes with the byte
// positions of every tag, name and value in the unedited text. Template parts are never
// re-serialised from a tree: changes are splices of this text (xml_edits.hpp), so that
// everything they do not touch stays byte for byte as the author left it.
// An XmlIndex is immutable after parsing and may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::templates {

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct XmlElement {
  std::optional<std::size_t> ns;  // position in XmlIndex::namespaces
  std::optional<std::size_t> parent;
  std::optional<std::size_t> first_child;
  std::optional<std::size_t> next_sibling;
  std::optional<ByteRange> end_tag;  // none for a self-closing element
  ByteRange qualified_name;
  ByteRange local_name;
  ByteRange start_tag;  // "<" to just after ">" (or "/>")
  std::size_t attributes_begin = 0;
  std::size_t attributes_end = 0;
  std::size_t insertion_point = 0;  // after the last attribute's quote, or after the name
  std::size_t subtree_end = 0;      // one past the last descendant
};

struct XmlAttribute {
  std::optional<std::size_t> ns;  // none for unprefixed names and namespace declarations
  std::size_t owner = 0;
  ByteRange local_name;  // for a declaration the whole written name ("xmlns:p")
  ByteRange value;       // raw, between the quotes
  ByteRange span;        // from the whitespace before the name to after the closing quote
  bool namespace_declaration = false;
  char quote = '"';
};

struct XmlIndex {
  std::string text;
  std::vector<std::string> namespaces;
  std::vector<XmlElement> elements;
  std::vector<XmlAttribute> attributes;
  // True when every element and attribute name reaches the six common OOXML namespaces
  // (w, r, a, wp, pic, xml) through exactly those prefixes. Word parts are only edited when
  // it holds, so that a prefix never means something other than it seems.
  bool conventional_prefixes = true;

  std::string_view slice(ByteRange r) const {
    return std::string_view(text).substr(r.begin, r.end - r.begin);
  }
  std::string_view local_name(std::size_t element) const {
    return slice(elements[element].local_name);
  }
  std::string_view qualified_name(std::size_t element) const {
    return slice(elements[element].qualified_name);
  }
  std::string_view attribute_local_name(std::size_t attribute) const {
    return slice(attributes[attribute].local_name);
  }
  std::string_view raw_value(std::size_t attribute) const {
    return slice(attributes[attribute].value);
  }
  // The whole element as written, from "<" of its start tag to the end of its end tag.
  std::string_view element_markup(std::size_t element) const;
  // The element's namespace URI, or nullopt for no namespace.
  std::optional<std::string_view> namespace_of(std::size_t element) const;
  std::optional<std::string_view> attribute_namespace(std::size_t attribute) const;
  // Children in document order.
  std::vector<std::size_t> children(std::size_t element) const;
  bool is_ancestor(std::size_t ancestor, std::size_t element) const;
};

// Limits every template part must respect before anything else reads it: bounded events,
// attributes, namespace declarations and depth keep a hostile part's cost bounded.
inline constexpr std::size_t kMaxXmlEvents = 500'000;
inline constexpr std::size_t kMaxAttributesPerElement = 256;
inline constexpr std::size_t kMaxAttributesTotal = 500'000;
inline constexpr std::size_t kMaxNamespaceValueBytes = 2'048;
inline constexpr std::size_t kMaxNamespaceDeclarations = 1'024;
inline constexpr std::size_t kMaxNamespaceValueBytesTotal = 262'144;
inline constexpr std::size_t kMaxNamespacesInScope = 128;
inline constexpr std::size_t kMaxXmlDepth = 512;

// The index, or nullopt when the text breaks a limit above, carries a document type
// declaration, is not well-formed, uses an unknown prefix or repeats an attribute.
std::optional<XmlIndex> parse_xml_index(std::string text);

// The raw text of an attribute value decoded: tab, line feed and carriage return become a
// space (CR LF one space), then the five predefined entities and character references are
// resolved. nullopt for a malformed reference or an unknown entity.
std::optional<std::string> decode_xml_attribute_text(std::string_view raw);

bool element_is(const XmlIndex& index, std::size_t element, std::string_view ns,
                std::string_view local);
// First attribute in written order, not a declaration, with this local name and namespace
// (no namespace when `ns` is nullopt).
std::optional<std::size_t> find_attribute(const XmlIndex& index, std::size_t element,
                                          std::optional<std::string_view> ns,
                                          std::string_view local);
std::optional<std::string> attribute_value(const XmlIndex& index, std::size_t attribute);

// Absent, the decoded value, or a decoding failure.
struct AttributeLookup {
  bool present = false;
  std::optional<std::string> value;  // nullopt with present: undecodable
  bool failed() const { return present && !value; }
};
AttributeLookup attribute_value_of(const XmlIndex& index, std::size_t element,
                                   std::optional<std::string_view> ns, std::string_view local);

// The prefix of the nearest "xmlns:p" declaration binding `ns`, looking at the element and
// then its ancestors; a nearer declaration of the same prefix hides farther ones. The outer
// optional is the failure (undecodable declaration), the inner one "no prefix".
std::optional<std::optional<std::string>> namespace_prefix_in_scope(const XmlIndex& index,
                                                                    std::size_t element,
                                                                    std::string_view ns);
// True when the element or one of its ancestors has an attribute written with exactly this
// name. Only namespace declarations keep their whole written name ("xmlns:p"), so only they
// can answer true; a new prefix is free where "xmlns:" + prefix answers false.
bool ancestor_has_attribute(const XmlIndex& index, std::size_t element,
                            std::string_view written_name);
// True when the element or one of its ancestors is in `elements`: the element lies in a
// subtree whose root the caller has set aside. An empty set answers false.
bool ancestor_in_set(const XmlIndex& index, std::size_t element,
                     const std::set<std::size_t>& elements);

// Text content with nested markup skipped, line ends normalised and references resolved;
// nullopt on an unknown entity.
std::optional<std::string> element_text(const XmlIndex& index, std::size_t element);

// The first child of `element` that is `local` in `ns`.
std::optional<std::size_t> first_child_named(const XmlIndex& index, std::size_t element,
                                             std::string_view ns, std::string_view local);
std::optional<std::size_t> first_picture_properties(const XmlIndex& index, std::size_t element);
// The first element without a parent.
std::optional<std::size_t> document_element(const XmlIndex& index);

}  // namespace keldrin::templates
