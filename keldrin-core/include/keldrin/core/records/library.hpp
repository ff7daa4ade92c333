#pragma once
// Library documents: files of the practice that are not one patient's, linkable to
// patients.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

struct LibraryDocument {
  std::string id;
  std::string title;
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string content_hash;
  std::optional<std::string> notes;
  std::optional<std::string> thumbnail_filename;
  std::string created_at;
  std::string updated_at;
  std::int64_t tagging_version = 0;
  // Patients linked to the document; 0 in listings that do not count links.
  std::int64_t link_count = 0;
  std::vector<std::string> taxonomy_node_ids;  // ascending

  bool operator==(const LibraryDocument&) const = default;
};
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

struct UpdateLibraryDocumentRequest {
  std::string id;
  std::optional<std::string> title;  // absent or null keeps the stored title
  // Absent keeps the stored notes, an engaged empty value (null) clears them, a text sets
  // them.
  std::optional<std::optional<std::string>> notes;
  std::string updated_at;  // the `updatedAt` the caller last saw

  bool operator==(const UpdateLibraryDocumentRequest&) const = default;
};
// Members the caller left out are left out when written too, so that writing and reading
// again never turns "keep" into "clear".
KELDRIN_JSON_RECORD(UpdateLibraryDocumentRequest, "UpdateLibraryDocumentRequest",
                    req("id", &UpdateLibraryDocumentRequest::id),
                    opt_skip("title", &UpdateLibraryDocumentRequest::title),
                    opt_skip("notes", &UpdateLibraryDocumentRequest::notes),
                    req("updatedAt", &UpdateLibraryDocumentRequest::updated_at))

// The request of one page of the library listing.
struct ListLibraryDocumentsPageArgs {
  std::optional<std::string> cursor;   // the `nextCursor` of the previous page
  std::optional<std::uint32_t> limit;  // page size; absent or 0 gives the default

  bool operator==(const ListLibraryDocumentsPageArgs&) const = default;
};
KELDRIN_JSON_RECORD(ListLibraryDocumentsPageArgs, "ListLibraryDocumentsPageArgs",
                    opt_skip("cursor", &ListLibraryDocumentsPageArgs::cursor),
                    opt_skip("limit", &ListLibraryDocumentsPageArgs::limit))

}  // namespace keldrin::records
