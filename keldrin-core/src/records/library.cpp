#include "keldrin/core/records/library.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(LibraryDocument, "LibraryDocument", req("id", &LibraryDocument::id),
                    req("title", &LibraryDocument::title),
                    req("originalFilename", &LibraryDocument::original_filename),
                    req("storedFilename", &LibraryDocument::stored_filename),
                    req("fileType", &LibraryDocument::file_type),
                    req("mimeType", &LibraryDocument::mime_type),
                    req("fileSize", &LibraryDocument::file_size),
                    req("contentHash", &LibraryDocument::content_hash),
                    opt("notes", &LibraryDocument::notes),
                    opt("thumbnailFilename", &LibraryDocument::thumbnail_filename),
                    req("createdAt", &LibraryDocument::created_at),
                    req("updatedAt", &LibraryDocument::updated_at),
                    def("taggingVersion", &LibraryDocument::tagging_version),
                    req("linkCount", &LibraryDocument::link_count),
                    def("taxonomyNodeIds", &LibraryDocument::taxonomy_node_ids))

// Members the caller left out are left out when written too, so that writing and reading
// again never turns "keep" into "clear".
KELDRIN_JSON_RECORD(UpdateLibraryDocumentRequest, "UpdateLibraryDocumentRequest",
                    req("id", &UpdateLibraryDocumentRequest::id),
                    opt_skip("title", &UpdateLibraryDocumentRequest::title),
                    opt_skip("notes", &UpdateLibraryDocumentRequest::notes),
                    req("updatedAt", &UpdateLibraryDocumentRequest::updated_at))

// Both keys may be left out of an object, but the positional form must give both (null
// where there is no value).
KELDRIN_JSON_RECORD(ListLibraryDocumentsPageArgs, "ListLibraryDocumentsPageArgs",
                    opt("cursor", &ListLibraryDocumentsPageArgs::cursor).no_array_default(),
                    opt("limit", &ListLibraryDocumentsPageArgs::limit).no_array_default())

}  // namespace keldrin::records
