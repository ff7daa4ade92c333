#pragma once
// Request records of the host interface for the practice library that the service does not
// share (the page request and the taxonomy requests are in records/).

#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// Body of `link_library_document` and `unlink_library_document`.
struct LibraryLinkArgs {
  std::string library_document_id;
  std::string patient_id;

  bool operator==(const LibraryLinkArgs&) const = default;
};
KELDRIN_JSON_DECLARE(LibraryLinkArgs)

// Body of `search_library_content`.
struct SearchLibraryContentArgs {
  std::string query;

  bool operator==(const SearchLibraryContentArgs&) const = default;
};
KELDRIN_JSON_DECLARE(SearchLibraryContentArgs)

}  // namespace keldrin::api
