#include "keldrin/core/records/audit.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(
    AuditSearchRequest, "AuditSearchRequest", opt("userId", &AuditSearchRequest::user_id),
    opt("patientId", &AuditSearchRequest::patient_id), opt("action", &AuditSearchRequest::action),
    opt("dateFrom", &AuditSearchRequest::date_from), opt("dateTo", &AuditSearchRequest::date_to),
    opt("limit", &AuditSearchRequest::limit), opt("offset", &AuditSearchRequest::offset),
    def("forExport", &AuditSearchRequest::for_export, false),
    opt("cursor", &AuditSearchRequest::cursor))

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
