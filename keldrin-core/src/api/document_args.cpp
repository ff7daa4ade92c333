#include "keldrin/core/api/document_args.hpp"

#include <optional>
#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/percent_encoding.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(FinalizeStreamedImportArgs, "FinalizeStreamedImportArgs",
                    req("patientId", &FinalizeStreamedImportArgs::patient_id),
                    req("documentIds", &FinalizeStreamedImportArgs::document_ids))

// The update time may be left off the end of the positional form.
KELDRIN_JSON_RECORD(CropImageArgs, "CropImageArgs", req("patientId", &CropImageArgs::patient_id),
                    req("documentId", &CropImageArgs::document_id),
                    req("crop", &CropImageArgs::crop),
                    def("expectedUpdatedAt", &CropImageArgs::expected_updated_at))

KELDRIN_JSON_RECORD(TransformImageArgs, "TransformImageArgs",
                    req("patientId", &TransformImageArgs::patient_id),
                    req("documentId", &TransformImageArgs::document_id),
                    req("rotation", &TransformImageArgs::rotation),
                    req("flipHorizontal", &TransformImageArgs::flip_horizontal),
                    req("flipVertical", &TransformImageArgs::flip_vertical))

KELDRIN_JSON_RECORD(TransformImagesArgs, "TransformImagesArgs",
                    req("patientId", &TransformImagesArgs::patient_id),
                    req("documentIds", &TransformImagesArgs::document_ids),
                    req("rotation", &TransformImagesArgs::rotation),
                    req("flipHorizontal", &TransformImagesArgs::flip_horizontal),
                    req("flipVertical", &TransformImagesArgs::flip_vertical))

KELDRIN_JSON_RECORD(ExportAnnotatedImageRequest, "ExportAnnotatedImageRequest",
                    req("patientId", &ExportAnnotatedImageRequest::patient_id),
                    req("sourceDocumentId", &ExportAnnotatedImageRequest::source_document_id),
                    req("fileName", &ExportAnnotatedImageRequest::file_name),
                    req("dataBase64", &ExportAnnotatedImageRequest::data_base64),
                    req("nodeIds", &ExportAnnotatedImageRequest::node_ids))

namespace {

// One component of a form-encoded query: "+" is a blank, then percent escapes.
std::optional<std::string> form_decode(std::string_view text) {
  std::string plus_free(text);
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return util::percent_decode_utf8(plus_free);
}

}  // namespace

DocumentFileQuery read_document_file_query(std::string_view query) {
  DocumentFileQuery out;
  bool seen = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = form_decode(pair.substr(0, eq));
    if (!key || *key != "modelView") continue;
    if (seen) throw AppError::validation("duplicate field `modelView`");
    seen = true;
    const std::optional<std::string> value =
        form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Exactly the two lower-case words: a viewer intent must never be guessed.
    if (value && *value == "true") {
      out.model_view = true;
    } else if (value && *value == "false") {
      out.model_view = false;
    } else {
      throw AppError::validation("invalid value for `modelView`, expected `true` or `false`");
    }
  }
  return out;
}

}  // namespace keldrin::api
