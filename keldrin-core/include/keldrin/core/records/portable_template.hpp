#pragma once
// Templates as they travel between installations in template exchange files. The
// identifiers of one installation mean nothing in another, so a tag node travels as the
// path of names from its taxonomy root and a custom field as its scope, label and the
// placeholder token the template file uses for it.
//
// These readers refuse unknown keys: a key this build does not know would otherwise be
// dropped silently on the way into the vault. They check shape and types only; base64,
// vocabularies, token forms and lengths are checked by the callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/records/screenshot_template.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A tag node named by its taxonomy root and the node names from the root (first) down to
// the node itself.
struct TagPath {
  std::string root_id;
  std::vector<std::string> names;

  bool operator==(const TagPath&) const = default;
};
KELDRIN_JSON_DECLARE(TagPath)

struct PortableCustomField {
  std::string scope;  // "patient" or "document"
  std::string label;
  std::string token;  // "cf_field_" + the sender's lower-case UUID (45 characters)

  bool operator==(const PortableCustomField&) const = default;
};
KELDRIN_JSON_DECLARE(PortableCustomField)

struct PortableImageSlot {
  std::string tag;
  std::string source;  // "last", "initial" or "manualPick"
  std::string caption;
  std::optional<std::uint32_t> required_ratio_w;
  std::optional<std::uint32_t> required_ratio_h;
  std::optional<TagPath> tag_path;

  bool operator==(const PortableImageSlot&) const = default;
};
KELDRIN_JSON_DECLARE(PortableImageSlot)

struct PortableTableSlot {
  std::string tag;
  std::string source;
  std::string caption;
  std::optional<TagPath> tag_path;

  bool operator==(const PortableTableSlot&) const = default;
};
KELDRIN_JSON_DECLARE(PortableTableSlot)

struct PortableDocumentTemplate {
  std::string name;
  std::string output_format;
  std::vector<PortableImageSlot> image_slots;
  // No value differs from an empty list when read; the writer leaves the key out for
  // both, so an empty list reads back as no value.
  std::optional<std::vector<PortableTableSlot>> table_slots;
  std::vector<PortableCustomField> custom_fields;
  std::string file_base64;  // the template file, standard base64

  bool operator==(const PortableDocumentTemplate&) const = default;
};
KELDRIN_JSON_DECLARE(PortableDocumentTemplate)

struct PortableScreenshotTemplate {
  // The JSON key is `template`, a C++ keyword.
  ScreenshotTemplate screenshot_template;
  std::vector<PortableCustomField> custom_fields;
  std::optional<std::string> background_base64;
  std::optional<std::string> background_mime;  // "image/png" or "image/jpeg"

  bool operator==(const PortableScreenshotTemplate&) const = default;
};
KELDRIN_JSON_DECLARE(PortableScreenshotTemplate)

// One entry of a template exchange file: a JSON object whose key `kind` ("document" or
// "screenshot") names the record that its other keys form. Written with `kind` first.
using TemplateFileEntry = std::variant<PortableDocumentTemplate, PortableScreenshotTemplate>;
KELDRIN_JSON_DECLARE(TemplateFileEntry)

// The `kind` text of an entry.
std::string_view template_entry_kind(const TemplateFileEntry& entry);

}  // namespace keldrin::records
