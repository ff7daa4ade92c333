#include "tool_records.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::mcp_server {

KELDRIN_JSON_RECORD(McpPatientListItem, "McpPatientListItem", req("id", &McpPatientListItem::id),
                    req("firstName", &McpPatientListItem::first_name),
                    req("lastName", &McpPatientListItem::last_name),
                    req("dateOfBirth", &McpPatientListItem::date_of_birth))

KELDRIN_JSON_RECORD(McpPatientDetail, "McpPatientDetail", req("id", &McpPatientDetail::id),
                    req("firstName", &McpPatientDetail::first_name),
                    req("lastName", &McpPatientDetail::last_name),
                    req("dateOfBirth", &McpPatientDetail::date_of_birth),
                    opt("gender", &McpPatientDetail::gender),
                    opt("notes", &McpPatientDetail::notes),
                    req("documentCount", &McpPatientDetail::document_count),
                    req("createdAt", &McpPatientDetail::created_at),
                    req("updatedAt", &McpPatientDetail::updated_at))

KELDRIN_JSON_RECORD(McpDocumentListItem, "McpDocumentListItem", req("id", &McpDocumentListItem::id),
                    req("originalFilename", &McpDocumentListItem::original_filename),
                    req("fileType", &McpDocumentListItem::file_type),
                    req("mimeType", &McpDocumentListItem::mime_type),
                    req("fileSize", &McpDocumentListItem::file_size),
                    req("documentDate", &McpDocumentListItem::document_date),
                    req("importDate", &McpDocumentListItem::import_date))

KELDRIN_JSON_RECORD(McpDocumentDetail, "McpDocumentDetail", req("id", &McpDocumentDetail::id),
                    req("patientId", &McpDocumentDetail::patient_id),
                    req("originalFilename", &McpDocumentDetail::original_filename),
                    req("fileType", &McpDocumentDetail::file_type),
                    req("mimeType", &McpDocumentDetail::mime_type),
                    req("fileSize", &McpDocumentDetail::file_size),
                    req("documentDate", &McpDocumentDetail::document_date),
                    req("importDate", &McpDocumentDetail::import_date),
                    opt("notes", &McpDocumentDetail::notes),
                    req("createdAt", &McpDocumentDetail::created_at),
                    req("updatedAt", &McpDocumentDetail::updated_at))

KELDRIN_JSON_RECORD(McpAuditEntry, "McpAuditEntry", req("id", &McpAuditEntry::id),
                    req("timestamp", &McpAuditEntry::timestamp),
                    req("toolName", &McpAuditEntry::tool_name),
                    req("permissionGate", &McpAuditEntry::permission_gate),
                    req("result", &McpAuditEntry::result),
                    opt("errorMessage", &McpAuditEntry::error_message))

KELDRIN_JSON_RECORD(McpAppAuditEntry, "McpAppAuditEntry", req("id", &McpAppAuditEntry::id),
                    req("createdAt", &McpAppAuditEntry::created_at),
                    opt("userId", &McpAppAuditEntry::user_id),
                    req("action", &McpAppAuditEntry::action),
                    req("entityType", &McpAppAuditEntry::entity_type),
                    opt("entityId", &McpAppAuditEntry::entity_id),
                    opt("patientId", &McpAppAuditEntry::patient_id))

KELDRIN_JSON_RECORD(McpAuditSearchPage, "McpAuditSearchPage",
                    req("entries", &McpAuditSearchPage::entries),
                    req("total", &McpAuditSearchPage::total))

KELDRIN_JSON_RECORD(McpDocumentHit, "McpDocumentHit",
                    req("documentId", &McpDocumentHit::document_id),
                    req("patientId", &McpDocumentHit::patient_id),
                    req("patientLastName", &McpDocumentHit::patient_last_name),
                    req("patientFirstName", &McpDocumentHit::patient_first_name),
                    req("originalFilename", &McpDocumentHit::original_filename),
                    req("fileType", &McpDocumentHit::file_type),
                    req("documentDate", &McpDocumentHit::document_date),
                    req("importDate", &McpDocumentHit::import_date),
                    req("documentTags", &McpDocumentHit::document_tags),
                    req("taxonomyNodeIds", &McpDocumentHit::taxonomy_node_ids))

KELDRIN_JSON_RECORD(McpDocumentSearchPage, "McpDocumentSearchPage",
                    req("documents", &McpDocumentSearchPage::documents),
                    req("totalPatients", &McpDocumentSearchPage::total_patients),
                    req("totalDocuments", &McpDocumentSearchPage::total_documents),
                    req("truncated", &McpDocumentSearchPage::truncated),
                    req("staleTaxonomyNodeIds", &McpDocumentSearchPage::stale_taxonomy_node_ids))

McpPatientListItem to_list_item(records::Patient&& patient) {
  return {std::move(patient.id), std::move(patient.first_name), std::move(patient.last_name),
          std::move(patient.date_of_birth)};
}

McpPatientDetail to_detail(records::Patient&& patient, std::int64_t document_count) {
  return {std::move(patient.id),
          std::move(patient.first_name),
          std::move(patient.last_name),
          std::move(patient.date_of_birth),
          std::move(patient.gender),
          std::move(patient.notes),
          document_count,
          std::move(patient.created_at),
          std::move(patient.updated_at)};
}

McpDocumentListItem to_list_item(records::Document&& document) {
  return {std::move(document.id),
          std::move(document.original_filename),
          std::move(document.file_type),
          std::move(document.mime_type),
          document.file_size,
          std::move(document.document_date),
          std::move(document.import_date)};
}

McpDocumentDetail to_detail(records::Document&& document) {
  return {std::move(document.id),
          std::move(document.patient_id),
          std::move(document.original_filename),
          std::move(document.file_type),
          std::move(document.mime_type),
          document.file_size,
          std::move(document.document_date),
          std::move(document.import_date),
          std::move(document.notes),
          std::move(document.created_at),
          std::move(document.updated_at)};
}

McpAuditEntry to_entry(audit::McpAuditEntry&& row) {
  return {std::move(row.id),        std::move(row.timestamp),
          std::move(row.tool_name), std::move(row.permission_gate),
          std::move(row.result),    std::move(row.error_message)};
}

McpAuditSearchPage to_page(records::AuditSearchResponse&& response) {
  McpAuditSearchPage page;
  page.entries.reserve(response.entries.size());
  for (records::AuditEntry& entry : response.entries) {
    page.entries.push_back({std::move(entry.id), std::move(entry.created_at),
                            std::move(entry.user_id), std::move(entry.action),
                            std::move(entry.entity_type), std::move(entry.entity_id),
                            std::move(entry.patient_id)});
  }
  page.total = response.total < 0 ? 0 : static_cast<std::uint64_t>(response.total);
  return page;
}

McpDocumentSearchPage to_page(records::DocumentSearchResponse&& response) {
  McpDocumentSearchPage page;
  page.truncated = response.documents.size() > kDocumentSearchCap;
  const std::size_t kept = std::min(response.documents.size(), kDocumentSearchCap);
  page.documents.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    records::DocumentSearchResult& hit = response.documents[i];
    page.documents.push_back({std::move(hit.document_id), std::move(hit.patient_id),
                              std::move(hit.patient_last_name), std::move(hit.patient_first_name),
                              std::move(hit.original_filename), std::move(hit.file_type),
                              std::move(hit.document_date), std::move(hit.import_date),
                              std::move(hit.document_tags), std::move(hit.taxonomy_node_ids)});
  }
  page.total_patients = response.total_patients;
  page.total_documents = response.total_documents;
  page.stale_taxonomy_node_ids = std::move(response.stale_taxonomy_node_ids);
  return page;
}

}  // namespace keldrin::mcp_server
