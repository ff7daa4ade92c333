#pragma once
// Library documents: files of the practice that are not one patient's, linkable to
// patients.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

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
KELDRIN_JSON_DECLARE(LibraryDocument)

struct UpdateLibraryDocumentRequest {
  std::string id;
  std::optional<std::string> title;  // absent or null keeps the stored title
  // Absent keeps the stored notes, an engaged empty value (null) clears them, a text sets
  // them.
  std::optional<std::optional<std::string>> notes;
  std::string updated_at;  // the `updatedAt` the caller last saw

  bool operator==(const UpdateLibraryDocumentRequest&) const = default;
};
KELDRIN_JSON_DECLARE(UpdateLibraryDocumentRequest)

// The request of one page of the library listing.
struct ListLibraryDocumentsPageArgs {
  std::optional<std::string> cursor;   // the `nextCursor` of the previous page
  std::optional<std::uint32_t> limit;  // page size; absent or 0 gives the default

  bool operator==(const ListLibraryDocumentsPageArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ListLibraryDocumentsPageArgs)

}  // namespace keldrin::records
