#include "keldrin/core/records/portable_template.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_TAGGED(TemplateFileEntry, "TemplateFileEntry", "kind",
                    json::alt<PortableDocumentTemplate>("document"),
                    json::alt<PortableScreenshotTemplate>("screenshot"))

std::string_view template_entry_kind(const TemplateFileEntry& entry) {
  return json::tagged_name(entry);
}

}  // namespace keldrin::records

namespace keldrin::records {

KELDRIN_JSON_RECORD(TagPath, "TagPath", refuse_unknown(), exact_array_length(),
                    req("rootId", &TagPath::root_id), req("names", &TagPath::names))

KELDRIN_JSON_RECORD(PortableCustomField, "PortableCustomField", refuse_unknown(),
                    exact_array_length(), req("scope", &PortableCustomField::scope),
                    req("label", &PortableCustomField::label),
                    req("token", &PortableCustomField::token))

KELDRIN_JSON_RECORD(PortableImageSlot, "PortableImageSlot", refuse_unknown(), exact_array_length(),
                    req("tag", &PortableImageSlot::tag), req("source", &PortableImageSlot::source),
                    def("caption", &PortableImageSlot::caption),
                    opt("requiredRatioW", &PortableImageSlot::required_ratio_w),
                    opt("requiredRatioH", &PortableImageSlot::required_ratio_h),
                    opt("tagPath", &PortableImageSlot::tag_path))

KELDRIN_JSON_RECORD(PortableTableSlot, "PortableTableSlot", refuse_unknown(), exact_array_length(),
                    req("tag", &PortableTableSlot::tag), req("source", &PortableTableSlot::source),
                    def("caption", &PortableTableSlot::caption),
                    opt("tagPath", &PortableTableSlot::tag_path))

KELDRIN_JSON_RECORD(PortableDocumentTemplate, "PortableDocumentTemplate", refuse_unknown(),
                    exact_array_length(), req("name", &PortableDocumentTemplate::name),
                    req("outputFormat", &PortableDocumentTemplate::output_format),
                    def("imageSlots", &PortableDocumentTemplate::image_slots),
                    opt("tableSlots", &PortableDocumentTemplate::table_slots).skip_empty_contents(),
                    def("customFields", &PortableDocumentTemplate::custom_fields),
                    req("fileBase64", &PortableDocumentTemplate::file_base64))

KELDRIN_JSON_RECORD(PortableScreenshotTemplate, "PortableScreenshotTemplate", refuse_unknown(),
                    exact_array_length(),
                    req("template", &PortableScreenshotTemplate::screenshot_template),
                    def("customFields", &PortableScreenshotTemplate::custom_fields),
                    opt("backgroundBase64", &PortableScreenshotTemplate::background_base64),
                    opt("backgroundMime", &PortableScreenshotTemplate::background_mime))

}  // namespace keldrin::records
