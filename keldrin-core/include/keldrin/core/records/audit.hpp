#pragma once
// Searching the audit trail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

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
KELDRIN_JSON_DECLARE(AuditSearchRequest)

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
KELDRIN_JSON_DECLARE(AuditEntry)

struct AuditSearchResponse {
  std::vector<AuditEntry> entries;  // newest first
  std::int64_t total = 0;           // counted only for a request without a cursor
  std::optional<std::string> next_cursor;
};
KELDRIN_JSON_DECLARE(AuditSearchResponse)

}  // namespace keldrin::records
