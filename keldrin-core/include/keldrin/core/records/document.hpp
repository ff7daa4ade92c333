#pragma once
// Documents of patients, their drawing layers and derivations, and 3D model groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/model_group.hpp"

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
};

struct UpdateDocumentRequest {
  std::string id;
  std::optional<std::string> document_date;  // absent keeps the stored date
  // Absent keeps the stored notes; an engaged empty value, or an empty text, clears them.
  std::optional<std::optional<std::string>> notes;
  // The `updatedAt` the caller last saw.
  std::string updated_at;
};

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
struct DocumentDerivation {
  std::string document_id;
  std::optional<std::string> source_document_id;
  std::string patient_id;
  std::string origin;
  std::string created_at;
};

// The drawing layer of one document; `payload` is the layer's JSON text, kept as text.
struct DocumentAnnotations {
  std::string document_id;
  std::string patient_id;
  std::string payload;
  std::string updated_at;
};

struct ModelGroup {
  std::string id;
  std::string patient_id;
  std::string name;
  std::vector<ModelGroupMember> members;
  std::string created_at;
  std::string updated_at;
};

// Creates a group when `id` is absent, replaces name and members otherwise.
struct SaveModelGroupParams {
  std::string patient_id;
  std::optional<std::string> id;
  std::string name;
  std::vector<ModelGroupMember> members;
  std::optional<std::string> expected_updated_at;
};

}  // namespace keldrin::records
