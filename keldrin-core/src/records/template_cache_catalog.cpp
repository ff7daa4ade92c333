#include "keldrin/core/records/template_cache_catalog.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(CacheCatalog, "CacheCatalog",
                    def("fetchedAtMs", &CacheCatalog::fetched_at_ms, std::uint64_t{0}),
                    def("documents", &CacheCatalog::documents),
                    opt("screenshotDigest", &CacheCatalog::screenshot_digest),
                    def("backgrounds", &CacheCatalog::backgrounds),
                    def("files", &CacheCatalog::files))

CacheCatalog read_cache_catalog(std::string_view bytes) {
  return json::read_record_from_bytes<CacheCatalog>(bytes);
}

}  // namespace keldrin::records
