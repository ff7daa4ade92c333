#include "keldrin/core/records/portable_template.hpp"

#include "keldrin/core/util/record.hpp"

#include <algorithm>

namespace keldrin::records {
namespace {

enum class TemplateKind { Document, Screenshot };
KELDRIN_JSON_ENUM(TemplateKind, {TemplateKind::Document, "document"},
                  {TemplateKind::Screenshot, "screenshot"})

constexpr std::string_view kKindKey = "kind";

}  // namespace

std::string_view template_entry_kind(const TemplateFileEntry& entry) {
  return json::enum_text(std::holds_alternative<PortableDocumentTemplate>(entry)
                             ? TemplateKind::Document
                             : TemplateKind::Screenshot);
}

}  // namespace keldrin::records

namespace keldrin::json {

records::TemplateFileEntry Codec<records::TemplateFileEntry>::read(const Value& v) {
  if (v.type() != Type::Object) fail_invalid_type(v, expected());
  const Member* kind = nullptr;
  for (const Member& m : v.members()) {
    if (m.key != records::kKindKey) continue;
    if (kind != nullptr) fail("duplicate field `kind`", m.key_position);
    kind = &m;
  }
  if (kind == nullptr) fail("missing field `kind`", v.end_position);
  const auto which = Codec<records::TemplateKind>::read(kind->value);

  // The record sees the entry's other members in their order, with their positions.
  Value rest = v;
  std::erase_if(rest.members(), [](const Member& m) { return m.key == records::kKindKey; });
  if (which == records::TemplateKind::Document) {
    return Codec<records::PortableDocumentTemplate>::read(rest);
  }
  return Codec<records::PortableScreenshotTemplate>::read(rest);
}

void Codec<records::TemplateFileEntry>::write(Writer& w, const records::TemplateFileEntry& entry) {
  w.begin_object();
  w.key(records::kKindKey);
  w.string(records::template_entry_kind(entry));
  std::visit([&](const auto& record) { Codec<std::decay_t<decltype(record)>>::write_members(w, record); },
             entry);
  w.end_object();
}

}  // namespace keldrin::json

namespace keldrin::records {

KELDRIN_JSON_RECORD(TagPath, "TagPath", refuse_unknown(), exact_array_length(),
                    req("rootId", &TagPath::root_id),
                    req("names", &TagPath::names))

KELDRIN_JSON_RECORD(PortableCustomField, "PortableCustomField", refuse_unknown(),
                    exact_array_length(),
                    req("scope", &PortableCustomField::scope),
                    req("label", &PortableCustomField::label),
                    req("token", &PortableCustomField::token))

KELDRIN_JSON_RECORD(PortableImageSlot, "PortableImageSlot", refuse_unknown(),
                    exact_array_length(),
                    req("tag", &PortableImageSlot::tag),
                    req("source", &PortableImageSlot::source),
                    def("caption", &PortableImageSlot::caption),
                    opt("requiredRatioW", &PortableImageSlot::required_ratio_w),
                    opt("requiredRatioH", &PortableImageSlot::required_ratio_h),
                    opt("tagPath", &PortableImageSlot::tag_path))

KELDRIN_JSON_RECORD(PortableTableSlot, "PortableTableSlot", refuse_unknown(),
                    exact_array_length(),
                    req("tag", &PortableTableSlot::tag),
                    req("source", &PortableTableSlot::source),
                    def("caption", &PortableTableSlot::caption),
                    opt("tagPath", &PortableTableSlot::tag_path))

KELDRIN_JSON_RECORD(PortableDocumentTemplate, "PortableDocumentTemplate", refuse_unknown(),
                    exact_array_length(),
                    req("name", &PortableDocumentTemplate::name),
                    req("outputFormat", &PortableDocumentTemplate::output_format),
                    def("imageSlots", &PortableDocumentTemplate::image_slots),
                    opt("tableSlots", &PortableDocumentTemplate::table_slots)
                        .skip_empty_contents(),
                    def("customFields", &PortableDocumentTemplate::custom_fields),
                    req("fileBase64", &PortableDocumentTemplate::file_base64))

KELDRIN_JSON_RECORD(PortableScreenshotTemplate, "PortableScreenshotTemplate", refuse_unknown(),
                    exact_array_length(),
                    req("template", &PortableScreenshotTemplate::screenshot_template),
                    def("customFields", &PortableScreenshotTemplate::custom_fields),
                    opt("backgroundBase64", &PortableScreenshotTemplate::background_base64),
                    opt("backgroundMime", &PortableScreenshotTemplate::background_mime))

}  // namespace keldrin::records
