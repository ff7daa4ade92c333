#include "keldrin/core/records/document.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(
    Document, "Document", req("id", &Document::id), req("patientId", &Document::patient_id),
    req("originalFilename", &Document::original_filename),
    req("storedFilename", &Document::stored_filename), req("fileType", &Document::file_type),
    req("mimeType", &Document::mime_type), req("fileSize", &Document::file_size),
    req("documentDate", &Document::document_date), req("importDate", &Document::import_date),
    opt("notes", &Document::notes), opt("thumbnailFilename", &Document::thumbnail_filename),
    req("createdAt", &Document::created_at), req("updatedAt", &Document::updated_at),
    def("previewState", &Document::preview_state, std::int64_t{0}))

KELDRIN_JSON_RECORD(UpdateDocumentRequestJson, "UpdateDocumentRequest",
                    req("id", &UpdateDocumentRequestJson::id),
                    opt("documentDate", &UpdateDocumentRequestJson::document_date),
                    opt("notes", &UpdateDocumentRequestJson::notes),
                    req("updatedAt", &UpdateDocumentRequestJson::updated_at))

KELDRIN_JSON_RECORD(ListDocumentsPageArgs, "ListDocumentsPageArgs",
                    req("patientId", &ListDocumentsPageArgs::patient_id),
                    opt("cursor", &ListDocumentsPageArgs::cursor).no_array_default(),
                    opt("limit", &ListDocumentsPageArgs::limit).no_array_default())
// Every member is a 32-bit float; an integer reads as the same number.
KELDRIN_JSON_RECORD(CropRegion, "CropRegion", req("cx", &CropRegion::cx),
                    req("cy", &CropRegion::cy), req("width", &CropRegion::width),
                    req("height", &CropRegion::height), def("angle", &CropRegion::angle, 0.0f))

KELDRIN_JSON_RECORD(DocumentDerivation, "DocumentDerivation",
                    req("documentId", &DocumentDerivation::document_id),
                    opt("sourceDocumentId", &DocumentDerivation::source_document_id),
                    req("patientId", &DocumentDerivation::patient_id),
                    req("origin", &DocumentDerivation::origin),
                    req("createdAt", &DocumentDerivation::created_at))

KELDRIN_JSON_RECORD(ListDocumentDerivationsArgs, "ListDocumentDerivationsArgs",
                    req("patientId", &ListDocumentDerivationsArgs::patient_id))
KELDRIN_JSON_RECORD(DocumentAnnotations, "DocumentAnnotations",
                    req("documentId", &DocumentAnnotations::document_id),
                    req("patientId", &DocumentAnnotations::patient_id),
                    req("payload", &DocumentAnnotations::payload),
                    req("updatedAt", &DocumentAnnotations::updated_at))

KELDRIN_JSON_RECORD(GetDocumentAnnotationsArgs, "GetDocumentAnnotationsArgs",
                    req("patientId", &GetDocumentAnnotationsArgs::patient_id),
                    req("documentId", &GetDocumentAnnotationsArgs::document_id))

KELDRIN_JSON_RECORD(SaveDocumentAnnotationsArgs, "SaveDocumentAnnotationsArgs",
                    req("patientId", &SaveDocumentAnnotationsArgs::patient_id),
                    req("documentId", &SaveDocumentAnnotationsArgs::document_id),
                    req("payload", &SaveDocumentAnnotationsArgs::payload),
                    // The last member may be left off the positional form too.
                    def("expectedUpdatedAt", &SaveDocumentAnnotationsArgs::expected_updated_at))

}  // namespace keldrin::records

namespace keldrin::records {

// UpdateDocumentRequest travels in the shape of UpdateDocumentRequestJson: `null` notes read
// as absent; an explicit clear is written as the empty text, which clears as well.
namespace {
UpdateDocumentRequest from_wire_form(UpdateDocumentRequestJson wire) {
  UpdateDocumentRequest request;
  request.id = std::move(wire.id);
  request.document_date = std::move(wire.document_date);
  if (wire.notes) request.notes.emplace(std::move(*wire.notes));
  request.updated_at = std::move(wire.updated_at);
  return request;
}
}  // namespace

UpdateDocumentRequest keldrin_json_read(json::RecordTag<UpdateDocumentRequest>,
                                        const json::Value& v) {
  return from_wire_form(json::from_value<UpdateDocumentRequestJson>(v));
}

UpdateDocumentRequest keldrin_json_pull(json::RecordTag<UpdateDocumentRequest>, json::Reader& r) {
  return from_wire_form(json::pull<UpdateDocumentRequestJson>(r));
}

namespace {
UpdateDocumentRequestJson wire_form(const UpdateDocumentRequest& request) {
  UpdateDocumentRequestJson wire{request.id, request.document_date, std::nullopt,
                                 request.updated_at};
  if (request.notes) wire.notes = request.notes->value_or(std::string());
  return wire;
}
}  // namespace

void keldrin_json_write(json::RecordTag<UpdateDocumentRequest>, json::Writer& w,
                        const UpdateDocumentRequest& request) {
  json::Codec<UpdateDocumentRequestJson>::write(w, wire_form(request));
}

void keldrin_json_write_members(json::RecordTag<UpdateDocumentRequest>, json::Writer& w,
                                const UpdateDocumentRequest& request) {
  json::Codec<UpdateDocumentRequestJson>::write_members(w, wire_form(request));
}

std::string keldrin_json_expected(json::RecordTag<UpdateDocumentRequest>) {
  return json::Codec<UpdateDocumentRequestJson>::expected();
}

}  // namespace keldrin::records
