#pragma once
// Documents of patients, their drawing layers and derivations, and 3D model groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/model_group.hpp"
#include "keldrin/core/util/json_codec.hpp"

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
KELDRIN_JSON_DECLARE(Document)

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
KELDRIN_JSON_DECLARE(UpdateDocumentRequestJson)
// Travels in the shape of UpdateDocumentRequestJson.
KELDRIN_JSON_DECLARE(UpdateDocumentRequest)

// Arguments of the gallery page request.
struct ListDocumentsPageArgs {
  std::string patient_id;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
KELDRIN_JSON_DECLARE(ListDocumentsPageArgs)

// A crop rectangle in fractions of the picture, turned by `angle` degrees about its
// centre.
struct CropRegion {
  float cx = 0;
  float cy = 0;
  float width = 0;
  float height = 0;
  float angle = 0;  // degrees; absent reads as 0

  bool operator==(const CropRegion&) const = default;
};
KELDRIN_JSON_DECLARE(CropRegion)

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
KELDRIN_JSON_DECLARE(DocumentDerivation)

struct ListDocumentDerivationsArgs {
  std::string patient_id;
};
KELDRIN_JSON_DECLARE(ListDocumentDerivationsArgs)

// The drawing layer of one document; `payload` is the layer's JSON text, kept as text.
struct DocumentAnnotations {
  std::string document_id;
  std::string patient_id;
  std::string payload;
  std::string updated_at;

  bool operator==(const DocumentAnnotations&) const = default;
};
KELDRIN_JSON_DECLARE(DocumentAnnotations)

struct GetDocumentAnnotationsArgs {
  std::string patient_id;
  std::string document_id;
};
KELDRIN_JSON_DECLARE(GetDocumentAnnotationsArgs)

// `expected_updated_at` is absent when the editor loaded no layer.
struct SaveDocumentAnnotationsArgs {
  std::string patient_id;
  std::string document_id;
  std::string payload;
  std::optional<std::string> expected_updated_at;
};
KELDRIN_JSON_DECLARE(SaveDocumentAnnotationsArgs)

}  // namespace keldrin::records
