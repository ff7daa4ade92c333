#include "keldrin/core/api/upload_records.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

// The times a sender may not know are defaulted: a positional form may end before them.
KELDRIN_JSON_RECORD(UploadFile, "UploadFile", req("filename", &UploadFile::filename),
                    req("contentB64", &UploadFile::content_b64),
                    def("modifiedMs", &UploadFile::modified_ms))

KELDRIN_JSON_RECORD(UploadRequest, "UploadRequest", req("patientId", &UploadRequest::patient_id),
                    def("nodeIds", &UploadRequest::node_ids), req("files", &UploadRequest::files))

KELDRIN_JSON_RECORD(UploadLibraryRequest, "UploadLibraryRequest",
                    req("files", &UploadLibraryRequest::files))

KELDRIN_JSON_RECORD(CreateUploadSessionRequest, "CreateUploadSessionRequest",
                    req("patientId", &CreateUploadSessionRequest::patient_id),
                    req("fileName", &CreateUploadSessionRequest::file_name),
                    req("declaredLength", &CreateUploadSessionRequest::declared_length),
                    req("contentSha256", &CreateUploadSessionRequest::content_sha256),
                    def("sourceMtimeMs", &CreateUploadSessionRequest::source_mtime_ms),
                    def("nodeIds", &CreateUploadSessionRequest::node_ids))

KELDRIN_JSON_RECORD(UploadOffset, "UploadOffset", req("offset", &UploadOffset::offset))

KELDRIN_JSON_RECORD(ReportDocumentExportArgs, "ReportDocumentExportArgs",
                    req("documentId", &ReportDocumentExportArgs::document_id),
                    req("kind", &ReportDocumentExportArgs::kind))

}  // namespace keldrin::api
