#pragma once
// The records the MCP tools answer with: smaller than the core's, made for the assistant.
// Contact details, stored file names, previews and audit parameters never reach it. Every
// key is always written, an absent value as null. The conversions take the core record
// over and keep only what these records carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/audit/mcp_audit.hpp"
#include "keldrin/core/records/audit.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::mcp_server {

struct McpPatientListItem {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string date_of_birth;
};
KELDRIN_JSON_DECLARE(McpPatientListItem)

struct McpPatientDetail {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string date_of_birth;
  std::optional<std::string> gender;
  std::optional<std::string> notes;
  std::int64_t document_count = 0;
  std::string created_at;
  std::string updated_at;
};
KELDRIN_JSON_DECLARE(McpPatientDetail)

struct McpDocumentListItem {
  std::string id;
  std::string original_filename;
  std::string file_type;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string document_date;
  std::string import_date;
};
KELDRIN_JSON_DECLARE(McpDocumentListItem)

struct McpDocumentDetail {
  std::string id;
  std::string patient_id;
  std::string original_filename;
  std::string file_type;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string document_date;
  std::string import_date;
  std::optional<std::string> notes;
  std::string created_at;
  std::string updated_at;
};
KELDRIN_JSON_DECLARE(McpDocumentDetail)

struct McpAuditEntry {
  std::string id;
  std::string timestamp;
  std::string tool_name;
  std::string permission_gate;
  std::string result;
  std::optional<std::string> error_message;
};
KELDRIN_JSON_DECLARE(McpAuditEntry)

struct McpAppAuditEntry {
  std::string id;
  std::string created_at;
  std::optional<std::string> user_id;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> patient_id;
};
KELDRIN_JSON_DECLARE(McpAppAuditEntry)

struct McpAuditSearchPage {
  std::vector<McpAppAuditEntry> entries;
  std::uint64_t total = 0;
};
KELDRIN_JSON_DECLARE(McpAuditSearchPage)

struct McpDocumentHit {
  std::string document_id;
  std::string patient_id;
  std::string patient_last_name;
  std::string patient_first_name;
  std::string original_filename;
  std::string file_type;
  std::string document_date;
  std::string import_date;
  std::vector<records::Tag> document_tags;
  std::vector<std::string> taxonomy_node_ids;
};
KELDRIN_JSON_DECLARE(McpDocumentHit)

struct McpDocumentSearchPage {
  std::vector<McpDocumentHit> documents;
  std::uint64_t total_patients = 0;
  std::uint64_t total_documents = 0;
  bool truncated = false;
  std::vector<std::string> stale_taxonomy_node_ids;
};
KELDRIN_JSON_DECLARE(McpDocumentSearchPage)

// The most hits the document search answers with; the dispatcher asks the core for one
// more to learn whether any were dropped.
inline constexpr std::size_t kDocumentSearchCap = 200;

McpPatientListItem to_list_item(records::Patient&& patient);
McpPatientDetail to_detail(records::Patient&& patient, std::int64_t document_count);
McpDocumentListItem to_list_item(records::Document&& document);
McpDocumentDetail to_detail(records::Document&& document);
McpAuditEntry to_entry(audit::McpAuditEntry&& row);
McpAuditSearchPage to_page(records::AuditSearchResponse&& response);
// The first 200 hits; `truncated` when the page held more.
McpDocumentSearchPage to_page(records::DocumentSearchResponse&& response);

}  // namespace keldrin::mcp_server
