#pragma once
// The one strict reader every XML part of an uploaded template goes through: UTF-8 only, no
// document type, only the predefined entities and character references, a narrow XML
// declaration, bare processing instructions, one root of an expected name and namespace, and
// fixed limits on events, attributes, namespace declarations and nesting. It keeps nothing
// of the part and answers only pass or fail, so hostile parts cost bounded work.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldrin::templates {

inline constexpr std::size_t kXmlMaxEvents = 500'000;
inline constexpr std::size_t kXmlMaxAttributes = 500'000;
inline constexpr std::size_t kXmlMaxElementAttributes = 256;
inline constexpr std::size_t kXmlMaxDeclarations = 1'024;
inline constexpr std::size_t kXmlMaxDeclarationBytes = 262'144;
inline constexpr std::size_t kXmlMaxDeclarationValue = 2'048;
inline constexpr std::size_t kXmlMaxInScopeDeclarations = 128;
inline constexpr std::size_t kXmlMaxDepth = 512;
inline constexpr std::size_t kXmlMaxNamespaceBytes = 8'388'608;

// One element as the package profile hands it to its caller.
struct StrictXmlElement {
  std::string_view ns;     // resolved namespace name; empty when none
  std::string_view local;  // local name
  std::size_t depth = 0;   // 0 for the root
  // Qualified attribute names with their unescaped values, in document order.
  const std::vector<std::pair<std::string, std::string>>* attributes = nullptr;

  // The value of the attribute with that exact qualified name, or null.
  const std::string* attribute(std::string_view qualified_name) const;
};

// False refuses the element and so the part.
using StrictXmlHandler = std::function<bool(const StrictXmlElement&)>;

// Which well-known prefixes a part must keep bound to their standard namespaces (and the
// other way round), so that every reader of the part sees the same names we checked.
enum class PrefixRules { none, word, slide, office };
// Strict (ISO/IEC 29500) packages use other namespace names for the same prefixes.
enum class NamespaceForm { transitional, strict };

// True for bytes that are valid UTF-8 made only of XML characters.
bool is_xml_text(std::string_view text);

// Content profile: text and CDATA inside the root, references inside the root only.
// `slide` also needs the root to declare the p, a and r namespaces of the form.
bool check_xml_part(std::string_view text, std::string_view root_local, std::string_view root_ns,
                    PrefixRules rules = PrefixRules::none,
                    NamespaceForm form = NamespaceForm::transitional);

// Package profile: whitespace-only text, no CDATA and no references anywhere; `handler` sees
// every start and empty element after the element rules.
bool check_xml_package_part(std::string_view text, std::string_view root_local,
                            std::string_view root_ns, const StrictXmlHandler& handler);

}  // namespace keldrin::templates
