#include "tool_checks.hpp"

#include "cli.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/data_folder_guard.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"

namespace keldrin::mcp_server {

void refuse_streaming_envelope(const std::filesystem::path& stored_file) {
  if (storage::is_chunked_envelope_file(stored_file)) {
    throw AppError::validation(kStreamingEnvelopeRefusal);
  }
}

void check_import_sources(const std::filesystem::path& storage_path,
                          const std::vector<std::string>& sources) {
  const std::filesystem::path data_root = data_root_of_storage(storage_path);
  for (const std::string& source : sources) {
    try {
      storage::ensure_outside_data_folder(data_root, source);
    } catch (const AppError& error) {
      if (error.kind() != ErrorKind::ValidationError) throw;
      throw AppError::validation("Import sources must be outside the Keldrin data folder.");
    }
  }
}

std::optional<std::int64_t> find_node_version(const std::vector<records::TaxNode>& roots,
                                              std::string_view node_id) {
  for (const records::TaxNode& node : roots) {
    if (node.id == node_id) return node.version;
    if (auto found = find_node_version(node.children, node_id)) return found;
  }
  return std::nullopt;
}

std::unordered_set<std::string> collect_document_ids(std::vector<records::Document>&& documents) {
  std::unordered_set<std::string> ids;
  ids.reserve(documents.size());
  for (records::Document& document : documents) ids.insert(std::move(document.id));
  documents.clear();
  return ids;
}

std::optional<records::Document> find_imported_document(
    std::vector<records::Document>&& documents, const std::unordered_set<std::string>& known) {
  for (records::Document& document : documents) {
    if (known.count(document.id) == 0) return std::move(document);
  }
  return std::nullopt;
}

}  // namespace keldrin::mcp_server
