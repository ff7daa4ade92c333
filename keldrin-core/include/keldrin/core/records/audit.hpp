#pragma once
// Searching the audit trail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

struct AuditSearchRequest {
  std::optional<std::string> user_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> action;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool for_export = false;
  std::optional<std::string> cursor;
};
KELDRIN_JSON_RECORD(AuditSearchRequest, "AuditSearchRequest",
                    opt("userId", &AuditSearchRequest::user_id),
                    opt("patientId", &AuditSearchRequest::patient_id),
                    opt("action", &AuditSearchRequest::action),
                    opt("dateFrom", &AuditSearchRequest::date_from),
                    opt("dateTo", &AuditSearchRequest::date_to),
                    opt("limit", &AuditSearchRequest::limit),
                    opt("offset", &AuditSearchRequest::offset),
                    def("forExport", &AuditSearchRequest::for_export, false),
                    opt("cursor", &AuditSearchRequest::cursor))

struct AuditEntry {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> details;
  std::string created_at;
};
KELDRIN_JSON_RECORD(AuditEntry, "AuditEntry", req("id", &AuditEntry::id),
                    opt("userId", &AuditEntry::user_id), opt("username", &AuditEntry::username),
                    req("action", &AuditEntry::action),
                    req("entityType", &AuditEntry::entity_type),
                    opt("entityId", &AuditEntry::entity_id),
                    opt("patientId", &AuditEntry::patient_id),
                    opt("details", &AuditEntry::details),
                    req("createdAt", &AuditEntry::created_at))

struct AuditSearchResponse {
  std::vector<AuditEntry> entries;  // newest first
  std::int64_t total = 0;           // counted only for a request without a cursor
  std::optional<std::string> next_cursor;
};
KELDRIN_JSON_RECORD(AuditSearchResponse, "AuditSearchResponse",
                    req("entries", &AuditSearchResponse::entries),
                    req("total", &AuditSearchResponse::total),
                    opt("nextCursor", &AuditSearchResponse::next_cursor))

}  // namespace keldrin::records
