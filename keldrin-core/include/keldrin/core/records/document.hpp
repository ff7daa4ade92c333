#pragma once
// Documents of patients, their drawing layers and derivations, and 3D model groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/model_group.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

struct Document {
  std::string id;
  std::string patient_id;
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string document_date;
  std::string import_date;
  std::optional<std::string> notes;
  std::optional<std::string> thumbnail_filename;
  std::string created_at;
  std::string updated_at;
  std::int64_t preview_state = 0;  // 0 pending, 1 present, 2 not needed

  bool operator==(const Document&) const = default;
};
KELDRIN_JSON_RECORD(Document, "Document", req("id", &Document::id),
                    req("patientId", &Document::patient_id),
                    req("originalFilename", &Document::original_filename),
                    req("storedFilename", &Document::stored_filename),
                    req("fileType", &Document::file_type), req("mimeType", &Document::mime_type),
                    req("fileSize", &Document::file_size),
                    req("documentDate", &Document::document_date),
                    req("importDate", &Document::import_date), opt("notes", &Document::notes),
                    opt("thumbnailFilename", &Document::thumbnail_filename),
                    req("createdAt", &Document::created_at), req("updatedAt", &Document::updated_at),
                    def("previewState", &Document::preview_state, std::int64_t{0}))

struct UpdateDocumentRequest {
  std::string id;
  // Absent keeps the stored date. A given date must be a UTC time stamp in the form the
  // column holds ("2024-03-05T14:07:09.042Z").
  std::optional<std::string> document_date;
  // Absent keeps the stored notes; an engaged empty value, or an empty text, clears them.
  // JSON cannot express the engaged empty value: there `null` means absent, so that a
  // client that writes every key never wipes notes it did not mean to touch. Callers in
  // process (the MCP tools) set it to clear explicitly.
  std::optional<std::optional<std::string>> notes;
  // The `updatedAt` the caller last saw.
  std::string updated_at;
};

// The JSON shape of UpdateDocumentRequest, where notes have two states only.
struct UpdateDocumentRequestJson {
  std::string id;
  std::optional<std::string> document_date;
  std::optional<std::string> notes;
  std::string updated_at;
};
KELDRIN_JSON_RECORD(UpdateDocumentRequestJson, "UpdateDocumentRequest",
                    req("id", &UpdateDocumentRequestJson::id),
                    opt("documentDate", &UpdateDocumentRequestJson::document_date),
                    opt("notes", &UpdateDocumentRequestJson::notes),
                    req("updatedAt", &UpdateDocumentRequestJson::updated_at))

// Arguments of the gallery page request.
struct ListDocumentsPageArgs {
  std::string patient_id;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
KELDRIN_JSON_RECORD(ListDocumentsPageArgs, "ListDocumentsPageArgs",
                    req("patientId", &ListDocumentsPageArgs::patient_id),
                    opt("cursor", &ListDocumentsPageArgs::cursor),
                    opt("limit", &ListDocumentsPageArgs::limit))

// A crop rectangle in fractions of the picture, turned by `angle` degrees about its
// centre.
struct CropRegion {
  float cx = 0;
  float cy = 0;
  float width = 0;
  float height = 0;
  float angle = 0;
};

// Where a document came from when it was made out of another one.
// `source_document_id` is absent once the source document was deleted.
struct DocumentDerivation {
  std::string document_id;
  std::optional<std::string> source_document_id;
  std::string patient_id;
  std::string origin;
  std::string created_at;

  bool operator==(const DocumentDerivation&) const = default;
};
KELDRIN_JSON_RECORD(DocumentDerivation, "DocumentDerivation",
                    req("documentId", &DocumentDerivation::document_id),
                    opt("sourceDocumentId", &DocumentDerivation::source_document_id),
                    req("patientId", &DocumentDerivation::patient_id),
                    req("origin", &DocumentDerivation::origin),
                    req("createdAt", &DocumentDerivation::created_at))

struct ListDocumentDerivationsArgs {
  std::string patient_id;
};
KELDRIN_JSON_RECORD(ListDocumentDerivationsArgs, "ListDocumentDerivationsArgs",
                    req("patientId", &ListDocumentDerivationsArgs::patient_id))

// The drawing layer of one document; `payload` is the layer's JSON text, kept as text.
struct DocumentAnnotations {
  std::string document_id;
  std::string patient_id;
  std::string payload;
  std::string updated_at;

  bool operator==(const DocumentAnnotations&) const = default;
};
KELDRIN_JSON_RECORD(DocumentAnnotations, "DocumentAnnotations",
                    req("documentId", &DocumentAnnotations::document_id),
                    req("patientId", &DocumentAnnotations::patient_id),
                    req("payload", &DocumentAnnotations::payload),
                    req("updatedAt", &DocumentAnnotations::updated_at))

struct GetDocumentAnnotationsArgs {
  std::string patient_id;
  std::string document_id;
};
KELDRIN_JSON_RECORD(GetDocumentAnnotationsArgs, "GetDocumentAnnotationsArgs",
                    req("patientId", &GetDocumentAnnotationsArgs::patient_id),
                    req("documentId", &GetDocumentAnnotationsArgs::document_id))

// `expected_updated_at` is absent when the editor loaded no layer.
struct SaveDocumentAnnotationsArgs {
  std::string patient_id;
  std::string document_id;
  std::string payload;
  std::optional<std::string> expected_updated_at;
};
KELDRIN_JSON_RECORD(SaveDocumentAnnotationsArgs, "SaveDocumentAnnotationsArgs",
                    req("patientId", &SaveDocumentAnnotationsArgs::patient_id),
                    req("documentId", &SaveDocumentAnnotationsArgs::document_id),
                    req("payload", &SaveDocumentAnnotationsArgs::payload),
                    opt("expectedUpdatedAt", &SaveDocumentAnnotationsArgs::expected_updated_at))

}  // namespace keldrin::records

namespace keldrin::json {

// UpdateDocumentRequest travels in the shape of UpdateDocumentRequestJson: `null` notes read
// as absent; an explicit clear is written as the empty text, which clears as well.
template <>
struct Codec<records::UpdateDocumentRequest> {
  static std::string expected() { return Codec<records::UpdateDocumentRequestJson>::expected(); }
  static records::UpdateDocumentRequest read(const Value& v) {
    records::UpdateDocumentRequestJson wire = Codec<records::UpdateDocumentRequestJson>::read(v);
    records::UpdateDocumentRequest request;
    request.id = std::move(wire.id);
    request.document_date = std::move(wire.document_date);
    if (wire.notes) request.notes.emplace(std::move(*wire.notes));
    request.updated_at = std::move(wire.updated_at);
    return request;
  }
  static void write(Writer& w, const records::UpdateDocumentRequest& request) {
    records::UpdateDocumentRequestJson wire{request.id, request.document_date, std::nullopt,
                                            request.updated_at};
    if (request.notes) wire.notes = request.notes->value_or(std::string());
    Codec<records::UpdateDocumentRequestJson>::write(w, wire);
  }
};

}  // namespace keldrin::json
