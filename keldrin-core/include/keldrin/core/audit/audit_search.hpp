#pragma once
// Searching the audit log page by page, newest first, and writing a search as CSV.
//
// Pages after the first are found with a keyset cursor on (created_at, id), not an offset,
// so a deep page costs one index seek and rows with equal created_at on both sides of a
// page boundary are returned exactly once. Safe on any thread; searches only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/audit.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::audit {

// Page sizes: the default when no positive limit is asked for, and the cap.
inline constexpr std::int64_t kAuditDefaultPage = 1'000;
inline constexpr std::int64_t kAuditMaxPage = 10'000;
// The list label inside every cursor of this list; a cursor of another list is refused.
inline constexpr std::string_view kAuditCursorLabel = "audit:createdAt:desc";

struct AuditSearchQuery {
  std::string page_sql;
  // Only for a request without a cursor.
  std::optional<std::string> count_sql;
  // Values of the filter and keyset placeholders, in order; the page size (and, without a
  // cursor, the offset) are bound after them.
  std::vector<std::string> values;
  bool has_cursor = false;
};

// The page query, the count query and the values to bind. Throws the invalid-cursor
// ValidationError (db::kInvalidPageCursorText) for a cursor that is not one of this list.
AuditSearchQuery build_audit_search_query(const records::AuditSearchRequest& request);

// The cursor of the page after the row (created_at, id).
std::string encode_audit_cursor(std::string_view created_at, std::string_view id);

// ValidationError "Invalid date range: dateFrom (…) is after dateTo (…)" for an inverted
// range, the invalid-cursor ValidationError, or DatabaseError. `forExport` is ignored here.
records::AuditSearchResponse search_audit_log(db::Pool& pool,
                                              const records::AuditSearchRequest& request);

// ---- CSV ----
// UTF-8; every field quoted, inner quotes doubled; a field starting with tab, carriage
// return, "+", "-", "=" or "@" gets an apostrophe inside its quotes, so spreadsheet
// programs show it as text instead of running it as a formula; CRLF after every line.

// One line: the fields as above, comma-separated, then CRLF.
std::string csv_line(std::span<const std::string_view> fields);
// The byte order mark EF BB BF, then the header line of the nine columns.
std::string audit_csv_header();
// One line per entry: created_at, username, user_id, action, entity_type, entity_id,
// patient_id, details, id; an absent value as an empty field.
std::string audit_csv_rows(std::span<const records::AuditEntry> entries);

struct AuditCsvExport {
  std::uint64_t exported = 0;  // rows written
  std::int64_t total = 0;      // the count of the first page
};

using AuditSearchFunction =
    std::function<records::AuditSearchResponse(const records::AuditSearchRequest&)>;

// Writes the whole CSV document of the filters (user, patient, action, dates; the rest of
// `filters` is not used) to `write`, asking `search` for pages of 1000 with forExport set.
// The header goes out before the first page is asked for; each page is written before the
// next is asked for. Stops when a page has no new cursor or the first page's total has been
// written. A failed page ends the export with its error.
AuditCsvExport write_audit_csv_export(const records::AuditSearchRequest& filters,
                                      const AuditSearchFunction& search,
                                      const std::function<void(std::string_view)>& write);

}  // namespace keldrin::audit
