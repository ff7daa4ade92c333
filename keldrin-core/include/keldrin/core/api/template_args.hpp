#pragma once
// Request bodies of the document-template and screenshot-template routes. The template file
// and the background picture travel as base64 text; the routes decode them within their
// bounds, these records only carry the text.
//
// The four upload bodies refuse keys they do not declare: an upload that misspells
// `expectedFileSha256` or `config` would otherwise replace a template without the check or
// the configuration its sender meant. The other bodies skip unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/records/screenshot_template.hpp"
#include "keldrin/core/records/templates.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

struct GetTemplateArgs {
  std::string id;

  bool operator==(const GetTemplateArgs&) const = default;
};
KELDRIN_JSON_DECLARE(GetTemplateArgs)

struct DeleteTemplateArgs {
  std::string id;
  std::int64_t expected_version = 0;  // the template's `version` as last read

  bool operator==(const DeleteTemplateArgs&) const = default;
};
KELDRIN_JSON_DECLARE(DeleteTemplateArgs)

// POST /upload/template. A left-out `config` is the empty configuration; null is refused.
struct UploadNewTemplate {
  std::string name;
  std::string output_format;  // "docx", "pptx" or "odt", checked by the repository
  records::TemplateConfig config;
  std::string content_b64;

  bool operator==(const UploadNewTemplate&) const = default;
};
KELDRIN_JSON_DECLARE(UploadNewTemplate)

// POST /upload/template/:id. Name, format and configuration left out (or null) keep the
// stored ones; only the file is always replaced.
struct UploadTemplateRevision {
  std::int64_t expected_version = 0;
  std::optional<std::string> name;
  std::optional<std::string> output_format;
  std::optional<records::TemplateConfig> config;
  std::optional<std::string> expected_file_sha256;  // the `fileSha256` the edit started from
  std::optional<std::string> staged_by;             // who staged the edit on the workstation
  std::string content_b64;

  bool operator==(const UploadTemplateRevision&) const = default;
};
KELDRIN_JSON_DECLARE(UploadTemplateRevision)

// POST /upload/generated_document: a document the workstation filled from a template, stored
// for the patient.
struct UploadGeneratedDocument {
  std::string patient_id;
  std::string file_name;
  std::vector<std::string> node_ids;  // may be left out; null is refused
  std::string content_b64;

  bool operator==(const UploadGeneratedDocument&) const = default;
};
KELDRIN_JSON_DECLARE(UploadGeneratedDocument)

struct ResolveTemplateImagesArgs {
  std::string patient_id;
  std::vector<records::ResolveSlot> slots;  // may be empty

  bool operator==(const ResolveTemplateImagesArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ResolveTemplateImagesArgs)

// The body of set_screenshot_templates. `expectedDigest` reads as optional so that a body
// without it decodes; the host route then refuses it (required_expected_digest).
struct SetScreenshotTemplatesArgs {
  records::ScreenshotTemplateCollection collection;
  std::optional<std::string> expected_digest;

  bool operator==(const SetScreenshotTemplatesArgs&) const = default;
};
KELDRIN_JSON_DECLARE(SetScreenshotTemplatesArgs)

inline constexpr char kScreenshotSaveNeedsDigest[] =
    "a screenshot-template save must name the digest of the collection it was edited from; "
    "reload the templates and try again";

// The digest a save over the host interface must name. A workstation that saved without it
// would overwrite whatever another session stored since its last read, so the host refuses
// such a save: throws ValidationError kScreenshotSaveNeedsDigest when it is missing.
const std::string& required_expected_digest(const SetScreenshotTemplatesArgs& args);

// POST /upload/template-background.
struct UploadTemplateBackground {
  std::string mime;  // "image/png" or "image/jpeg", checked with the picture
  std::string content_b64;

  bool operator==(const UploadTemplateBackground&) const = default;
};
KELDRIN_JSON_DECLARE(UploadTemplateBackground)

}  // namespace keldrin::api
