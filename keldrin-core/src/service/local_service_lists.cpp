// Searches and paged lists: thin calls of the search, audit, patient, document and library
// repositories, which own filters, ordering and page cursors.

#include <utility>

#include "keldrin/core/audit/audit_search.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {

// Budgets of one search on the owned vault: rows the planner may scan and taxonomy nodes it
// may walk before it answers with what it has.
constexpr std::uint64_t kSearchScanBudget = 40000;
constexpr std::uint64_t kSearchWalkBudget = 8192;

db::SearchRepository search_repository_for(const std::shared_ptr<db::Pool>& pool) {
  db::SearchRepository repository;
  repository.scan_budget = kSearchScanBudget;
  repository.walk_budget = kSearchWalkBudget;
  repository.pool = pool;
  return repository;
}

}  // namespace

records::PatientSearchResponse LocalService::search_patients(records::SearchRequest request) const {
  return db::search_repository::search_patients(search_repository_for(pool_), request);
}

records::DocumentSearchResponse LocalService::search_documents(
    records::SearchRequest request) const {
  return db::search_repository::search_documents(search_repository_for(pool_), request);
}

records::AuditSearchResponse LocalService::search_audit_log(
    records::AuditSearchRequest request) const {
  return audit::search_audit_log(*pool_, request);
}

records::Page<records::Patient> LocalService::list_patients_page(
    records::PatientPageRequest request) const {
  return db::patient_repository::list_page(pool_, request);
}

records::Page<records::Document> LocalService::list_documents_page(
    std::string patient_id, std::optional<std::string> cursor,
    std::optional<std::uint32_t> limit) const {
  std::optional<std::string_view> cursor_view;
  if (cursor) cursor_view = *cursor;
  return db::document_repository::list_page(pool_, patient_id, cursor_view, limit);
}

records::Page<records::LibraryDocument> LocalService::list_library_documents_page(
    std::optional<std::string> cursor, std::optional<std::uint32_t> limit) const {
  return db::library_repository::list_page(*pool_, cursor, limit);
}

}  // namespace keldrin::service
