#pragma once
// A document template as one installation stores it: slots name tag nodes and custom
// fields by this installation's identifiers. The configuration is the compact JSON text
// of the template table's `config` column.
//
// These readers skip unknown keys (older and newer builds share the column); the
// exchange form (portable_template.hpp) refuses them instead.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A picture slot. `tag` marks the picture in the template file; `source` picks which of
// the node's documents fills it ("last", "initial" or "manualPick", checked elsewhere).
struct ImageSlot {
  std::string tag;
  std::string source;
  std::optional<std::string> tag_node_id;
  std::string caption;  // may hold custom-field placeholder tokens
  std::optional<std::uint32_t> required_ratio_w;
  std::optional<std::uint32_t> required_ratio_h;

  bool operator==(const ImageSlot&) const = default;
};
KELDRIN_JSON_DECLARE(ImageSlot)

// A table slot always names its node, unlike a picture slot.
struct TableSlot {
  std::string tag;  // "kd-table-" + 1 to 4 digits, checked elsewhere
  std::string source;
  std::string tag_node_id;
  std::string caption;

  bool operator==(const TableSlot&) const = default;
};
KELDRIN_JSON_DECLARE(TableSlot)

// Nothing is required, so that an empty object is a valid configuration.
struct TemplateConfig {
  std::vector<ImageSlot> image_slots;
  std::optional<std::vector<TableSlot>> table_slots;
  // Written with its keys in ascending byte order (std::map's order).
  std::optional<std::map<std::string, std::string>> custom_field_aliases;

  bool operator==(const TemplateConfig&) const = default;
};
KELDRIN_JSON_DECLARE(TemplateConfig)

struct DocumentTemplate {
  std::string id;
  std::string name;
  std::string output_format;  // such as "docx" or "odt"
  TemplateConfig config;
  std::int64_t version = 0;  // the row's edit counter for optimistic concurrency
  std::optional<std::string> file_sha256;

  bool operator==(const DocumentTemplate&) const = default;
};
KELDRIN_JSON_DECLARE(DocumentTemplate)

}  // namespace keldrin::records
