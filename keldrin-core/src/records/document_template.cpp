#include "keldrin/core/records/document_template.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ImageSlot, "ImageSlot", req("tag", &ImageSlot::tag),
                    req("source", &ImageSlot::source), opt("tagNodeId", &ImageSlot::tag_node_id),
                    def("caption", &ImageSlot::caption),
                    opt("requiredRatioW", &ImageSlot::required_ratio_w),
                    opt("requiredRatioH", &ImageSlot::required_ratio_h))

KELDRIN_JSON_RECORD(TableSlot, "TableSlot", req("tag", &TableSlot::tag),
                    req("source", &TableSlot::source), req("tagNodeId", &TableSlot::tag_node_id),
                    def("caption", &TableSlot::caption))

// Every member is defaulted, so that a positional configuration may end anywhere.
KELDRIN_JSON_RECORD(TemplateConfig, "TemplateConfig",
                    def("imageSlots", &TemplateConfig::image_slots),
                    def_skip("tableSlots", &TemplateConfig::table_slots),
                    def_skip("customFieldAliases", &TemplateConfig::custom_field_aliases))

KELDRIN_JSON_RECORD(DocumentTemplate, "DocumentTemplate", req("id", &DocumentTemplate::id),
                    req("name", &DocumentTemplate::name),
                    req("outputFormat", &DocumentTemplate::output_format),
                    req("config", &DocumentTemplate::config),
                    req("version", &DocumentTemplate::version),
                    opt_skip("fileSha256", &DocumentTemplate::file_sha256))

}  // namespace keldrin::records
