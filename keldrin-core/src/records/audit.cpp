#include "keldrin/core/records/audit.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// The five filters have no default in the positional form (null for none); the paging keys,
// the export flag and the cursor may be left off its end.
KELDRIN_JSON_RECORD(AuditSearchRequest, "AuditSearchRequest",
                    opt("userId", &AuditSearchRequest::user_id).no_array_default(),
                    opt("patientId", &AuditSearchRequest::patient_id).no_array_default(),
                    opt("action", &AuditSearchRequest::action).no_array_default(),
                    opt("dateFrom", &AuditSearchRequest::date_from).no_array_default(),
                    opt("dateTo", &AuditSearchRequest::date_to).no_array_default(),
                    def("limit", &AuditSearchRequest::limit),
                    def("offset", &AuditSearchRequest::offset),
                    def("forExport", &AuditSearchRequest::for_export, false),
                    def("cursor", &AuditSearchRequest::cursor))

KELDRIN_JSON_RECORD(AuditEntry, "AuditEntry", req("id", &AuditEntry::id),
                    opt("userId", &AuditEntry::user_id), opt("username", &AuditEntry::username),
                    req("action", &AuditEntry::action), req("entityType", &AuditEntry::entity_type),
                    opt("entityId", &AuditEntry::entity_id),
                    opt("patientId", &AuditEntry::patient_id), opt("details", &AuditEntry::details),
                    req("createdAt", &AuditEntry::created_at))

KELDRIN_JSON_RECORD(AuditSearchResponse, "AuditSearchResponse",
                    req("entries", &AuditSearchResponse::entries),
                    req("total", &AuditSearchResponse::total),
                    opt("nextCursor", &AuditSearchResponse::next_cursor))

}  // namespace keldrin::records
