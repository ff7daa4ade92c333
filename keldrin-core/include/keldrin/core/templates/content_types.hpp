#pragma once
// "[Content_Types].xml" of an OOXML template: its Default (by extension) and Override (by
// part name) entries, and the two additions a photo-slot replacement may need.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/templates/xml_edits.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

inline constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kRelsContentType =
    "application/vnd.openxmlformats-package.relationships+xml";

struct ContentTypeDefault {
  std::size_t element = 0;
  std::string extension;  // as written, case kept
  std::string content_type;
};

struct ContentTypeOverride {
  std::size_t element = 0;
  std::string part_name;  // one leading "/" removed
  std::string content_type;
};

struct ContentTypes {
  XmlIndex index;
  std::size_t root = 0;
  std::vector<ContentTypeDefault> defaults;
  std::vector<ContentTypeOverride> overrides;
};

// nullopt when the text does not parse, has no element, or an attribute it reads cannot be
// decoded.
std::optional<ContentTypes> parse_content_types(std::string text);

// The content type of the first Default whose extension equals `extension` ignoring ASCII
// case; only 3- and 4-byte extensions are looked up.
std::optional<std::string> find_default_content_type(const ContentTypes& types,
                                                     std::string_view extension);

// After the last Default, else before the first Override, else at the end of the root.
void add_default_content_type(const ContentTypes& types, XmlEdits& edits,
                              std::string_view extension, std::string_view content_type);

// Appends `<Override PartName="/N" ContentType="image/png"/>` inside `element`.
void add_png_override(std::size_t element, XmlEdits& edits, std::string_view part_name);

}  // namespace keldrin::templates
