#pragma once
// Request records of the host interface for documents and their pictures: finishing streamed
// uploads, the query of a document file read, and the edits of stored pictures. They travel
// only between a client workstation and its host; the service takes their values as plain
// arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/document.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// Body of `finalize_streamed_import`.
struct FinalizeStreamedImportArgs {
  std::string patient_id;
  std::vector<std::string> document_ids;  // stored by the preceding streamed uploads

  bool operator==(const FinalizeStreamedImportArgs&) const = default;
};
KELDRIN_JSON_DECLARE(FinalizeStreamedImportArgs)

// The query string of a document file read ("?modelView=true" when the embedded model viewer
// reads a 3D model's source).
struct DocumentFileQuery {
  bool model_view = false;

  bool operator==(const DocumentFileQuery&) const = default;
};

// Reads the query string (without its "?"; empty when there is none). Only "true" and "false"
// are accepted for `modelView`, exactly; other keys are ignored. A repeated or ill-formed
// `modelView` is a ValidationError naming the fault; the route answers it with its own text.
DocumentFileQuery read_document_file_query(std::string_view query);

// Body of `crop_image`. `expected_updated_at` absent: the crop is made without comparing the
// document's update time; it may also be left off the end of the positional form.
struct CropImageArgs {
  std::string patient_id;
  std::string document_id;
  records::CropRegion crop;
  std::optional<std::string> expected_updated_at;

  bool operator==(const CropImageArgs&) const = default;
};
KELDRIN_JSON_DECLARE(CropImageArgs)

// Body of `transform_image`. Any rotation from 0 to 65535 reads; the operation accepts only
// 0, 90, 180 and 270.
struct TransformImageArgs {
  std::string patient_id;
  std::string document_id;
  std::uint16_t rotation = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;

  bool operator==(const TransformImageArgs&) const = default;
};
KELDRIN_JSON_DECLARE(TransformImageArgs)

// Body of `transform_images`: one edit for several pictures alike.
struct TransformImagesArgs {
  std::string patient_id;
  std::vector<std::string> document_ids;
  std::uint16_t rotation = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;

  bool operator==(const TransformImagesArgs&) const = default;
};
KELDRIN_JSON_DECLARE(TransformImagesArgs)

// Body of `export_annotated_image`: a picture drawn on the client, stored as a new document
// derived from the source. `data_base64` is decoded (within its bound) by the route.
struct ExportAnnotatedImageRequest {
  std::string patient_id;
  std::string source_document_id;
  std::string file_name;
  std::string data_base64;
  std::vector<std::string> node_ids;  // required; [] for none

  bool operator==(const ExportAnnotatedImageRequest&) const = default;
};
KELDRIN_JSON_DECLARE(ExportAnnotatedImageRequest)

}  // namespace keldrin::api
