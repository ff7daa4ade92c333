#pragma once
// The catalogue of a client workstation's template cache (catalog.json in the profile's
// folder under template-cache): when it was last filled from the host and what it holds.
// Every field is defaulted, so an empty object or array is an empty catalogue. The reader
// checks types only; the template cache drops entries of the wrong form after reading.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct CacheCatalog {
  std::uint64_t fetched_at_ms = 0;  // 0 in an empty catalogue
  std::vector<DocumentTemplate> documents;
  std::optional<std::string> screenshot_digest;
  std::vector<std::string> backgrounds;  // background picture file names
  // Path relative to the profile's folder -> SHA-256 of the file's contents.
  std::map<std::string, std::string> files;

  bool operator==(const CacheCatalog&) const = default;
};
KELDRIN_JSON_DECLARE(CacheCatalog)

// The catalogue in the bytes of catalog.json; throws json::ReadError.
CacheCatalog read_cache_catalog(std::string_view bytes);

}  // namespace keldrin::records
