#pragma once
// Request bodies that bring files to the host: whole files as base64 text inside a JSON body
// (a patient's files, the library's), and the announcement that opens a resumable upload
// session, with the offset answer of that session's routes. The records check shape and
// types only; the routes decode the base64 within their bounds and check names, sizes and
// digests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// One file carried whole; the element of every `files` list of the upload bodies.
struct UploadFile {
  std::string filename;
  std::string content_b64;
  std::optional<std::uint64_t> modified_ms;  // Unix milliseconds, when the sender knows it

  bool operator==(const UploadFile&) const = default;
};
KELDRIN_JSON_DECLARE(UploadFile)

// POST /api/upload: files imported into one patient's documents.
struct UploadRequest {
  std::string patient_id;
  std::vector<std::string> node_ids;  // given to every imported document; may be left out
  std::vector<UploadFile> files;

  bool operator==(const UploadRequest&) const = default;
};
KELDRIN_JSON_DECLARE(UploadRequest)

// POST /api/upload_library.
struct UploadLibraryRequest {
  std::vector<UploadFile> files;

  bool operator==(const UploadLibraryRequest&) const = default;
};
KELDRIN_JSON_DECLARE(UploadLibraryRequest)

// POST /upload-session: declares the file whose bytes follow in chunks.
struct CreateUploadSessionRequest {
  std::string patient_id;
  std::string file_name;
  std::uint64_t declared_length = 0;
  std::string content_sha256;                    // the route requires 64 lower-case hex digits
  std::optional<std::uint64_t> source_mtime_ms;  // Unix milliseconds
  std::vector<std::string> node_ids;

  bool operator==(const CreateUploadSessionRequest&) const = default;
};
KELDRIN_JSON_DECLARE(CreateUploadSessionRequest)

// The answer of the chunk, offset and completion routes: the bytes the host holds durably,
// counted from the start of the file.
struct UploadOffset {
  std::uint64_t offset = 0;

  bool operator==(const UploadOffset&) const = default;
};
KELDRIN_JSON_DECLARE(UploadOffset)

// POST /api/report_document_export: a workstation exported a document itself and tells the
// host for its audit trail. The route accepts the kind "drawing_svg" only.
struct ReportDocumentExportArgs {
  std::string document_id;
  std::string kind;

  bool operator==(const ReportDocumentExportArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ReportDocumentExportArgs)

}  // namespace keldrin::api
