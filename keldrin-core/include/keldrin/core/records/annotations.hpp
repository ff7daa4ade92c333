#pragma once
// The clinic's drawing settings (its collection of custom drawing objects is in
// annotation_object.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/annotation_object.hpp"

namespace keldrin::records {

// Both lists default to empty and refuse null. Values are read as stored: the command that
// saves the settings checks the tags and colours, the reader does not.
struct AnnotationSettings {
  std::vector<std::string> export_node_ids;  // taxonomy node ids of drawing export tags
  std::vector<std::string> palette_colors;   // "#" and six hexadecimal digits each

  bool operator==(const AnnotationSettings&) const = default;
};
KELDRIN_JSON_DECLARE(AnnotationSettings)

// The stored text of "annotation_settings": nothing, or text that does not read, gives two
// empty lists without a message (the drawing tools work without them). Never fails.
AnnotationSettings annotation_settings_from_stored(const std::optional<std::string_view>& text);

}  // namespace keldrin::records
