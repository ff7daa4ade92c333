#include "keldrin/core/records/templates.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// Unknown keys are skipped: a newer workstation may send members an older host ignores.
KELDRIN_JSON_RECORD(UpdateTemplateRequest, "UpdateTemplateRequest",
                    req("id", &UpdateTemplateRequest::id),
                    req("name", &UpdateTemplateRequest::name),
                    req("outputFormat", &UpdateTemplateRequest::output_format),
                    req("config", &UpdateTemplateRequest::config),
                    req("expectedVersion", &UpdateTemplateRequest::expected_version))

KELDRIN_JSON_RECORD(ResolveSlot, "ResolveSlot", req("tag", &ResolveSlot::tag),
                    req("source", &ResolveSlot::source),
                    opt("tagNodeId", &ResolveSlot::tag_node_id),
                    opt("manualDocumentId", &ResolveSlot::manual_document_id))

KELDRIN_JSON_RECORD(ResolvedImage, "ResolvedImage", req("tag", &ResolvedImage::tag),
                    opt("storedFilename", &ResolvedImage::stored_filename),
                    opt("mime", &ResolvedImage::mime),
                    opt("documentId", &ResolvedImage::document_id))

}  // namespace keldrin::records
