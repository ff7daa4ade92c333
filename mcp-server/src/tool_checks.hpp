#pragma once
// Checks the tools make on what they are about to touch, and the lookup of the document an
// import created. Pure or read-only; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/taxonomy.hpp"

namespace keldrin::mcp_server {

inline constexpr char kStreamingEnvelopeRefusal[] =
    "this document is stored in the chunked (streaming) envelope and cannot be read into memory. "
    "This tool cannot handle a document this large -- open or export it from the Keldrin app on "
    "the clinic host.";

// ValidationError kStreamingEnvelopeRefusal for a stored file in the chunked envelope, which
// is never read into memory whole. Any other file passes, one that cannot be read included:
// the tool's own read reports that.
void refuse_streaming_envelope(const std::filesystem::path& stored_file);

// Every source of an import must lie outside the data folder that holds the document store
// (the parent of the handler's storage path): ValidationError "Import sources must be outside
// the Keldrin data folder." at the first that does not, before anything is imported; the
// IoError of a data folder that cannot be resolved passes unchanged.
void check_import_sources(const std::filesystem::path& storage_path,
                          const std::vector<std::string>& sources);

// The version of the node with this id (bytes compared), depth first, a node before its
// children; the first match wins.
std::optional<std::int64_t> find_node_version(const std::vector<records::TaxNode>& roots,
                                              std::string_view node_id);

// The ids of a patient's documents before an import.
std::unordered_set<std::string> collect_document_ids(std::vector<records::Document>&& documents);

// The first listed document whose id was not known before the import.
std::optional<records::Document> find_imported_document(
    std::vector<records::Document>&& documents, const std::unordered_set<std::string>& known);

}  // namespace keldrin::mcp_server
