#include "keldrin/core/api/template_args.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(GetTemplateArgs, "GetTemplateArgs", req("id", &GetTemplateArgs::id))

KELDRIN_JSON_RECORD(DeleteTemplateArgs, "DeleteTemplateArgs", req("id", &DeleteTemplateArgs::id),
                    req("expectedVersion", &DeleteTemplateArgs::expected_version))

KELDRIN_JSON_RECORD(UploadNewTemplate, "UploadNewTemplate", refuse_unknown(),
                    req("name", &UploadNewTemplate::name),
                    req("outputFormat", &UploadNewTemplate::output_format),
                    def("config", &UploadNewTemplate::config),
                    req("contentB64", &UploadNewTemplate::content_b64))

// Members the revision leaves unchanged may be left off its positional form too.
KELDRIN_JSON_RECORD(UploadTemplateRevision, "UploadTemplateRevision", refuse_unknown(),
                    req("expectedVersion", &UploadTemplateRevision::expected_version),
                    def("name", &UploadTemplateRevision::name),
                    def("outputFormat", &UploadTemplateRevision::output_format),
                    def("config", &UploadTemplateRevision::config),
                    def("expectedFileSha256", &UploadTemplateRevision::expected_file_sha256),
                    def("stagedBy", &UploadTemplateRevision::staged_by),
                    req("contentB64", &UploadTemplateRevision::content_b64))

KELDRIN_JSON_RECORD(UploadGeneratedDocument, "UploadGeneratedDocument", refuse_unknown(),
                    req("patientId", &UploadGeneratedDocument::patient_id),
                    req("fileName", &UploadGeneratedDocument::file_name),
                    def("nodeIds", &UploadGeneratedDocument::node_ids),
                    req("contentB64", &UploadGeneratedDocument::content_b64))

KELDRIN_JSON_RECORD(ResolveTemplateImagesArgs, "ResolveTemplateImagesArgs",
                    req("patientId", &ResolveTemplateImagesArgs::patient_id),
                    req("slots", &ResolveTemplateImagesArgs::slots))

KELDRIN_JSON_RECORD(SetScreenshotTemplatesArgs, "SetScreenshotTemplatesArgs",
                    req("collection", &SetScreenshotTemplatesArgs::collection),
                    def("expectedDigest", &SetScreenshotTemplatesArgs::expected_digest))

KELDRIN_JSON_RECORD(UploadTemplateBackground, "UploadTemplateBackground", refuse_unknown(),
                    req("mime", &UploadTemplateBackground::mime),
                    req("contentB64", &UploadTemplateBackground::content_b64))

const std::string& required_expected_digest(const SetScreenshotTemplatesArgs& args) {
  if (!args.expected_digest) throw AppError::validation(kScreenshotSaveNeedsDigest);
  return *args.expected_digest;
}

}  // namespace keldrin::api
