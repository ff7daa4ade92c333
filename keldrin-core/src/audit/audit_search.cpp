#include "keldrin/core/audit/audit_search.hpp"

#include <algorithm>
#include <array>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/pool.hpp"

namespace keldrin::audit {
namespace {

constexpr std::string_view kPageSelect =
    "SELECT id, user_id, username, action, entity_type, entity_id, patient_id, details, created_at "
    "FROM audit_log";
constexpr std::string_view kCountSelect = "SELECT COUNT(*) FROM audit_log";

// Newest first; id breaks ties between rows of one created_at, so the order is total and a
// keyset page neither skips nor repeats a row. The keyset condition opens with a coarse
// test on created_at alone, which lets SQLite seek the (created_at, id) index.
const std::vector<db::SortKey>& audit_page_order() {
  static const std::vector<db::SortKey> order = {{"created_at", true}, {"id", true}};
  return order;
}

std::string joined_conditions(const std::vector<std::string>& conditions) {
  std::string out;
  for (const std::string& condition : conditions) {
    out += out.empty() ? " WHERE " : " AND ";
    out += condition;
  }
  return out;
}

std::int64_t page_size_of(const records::AuditSearchRequest& request) {
  if (request.limit && *request.limit > 0) return std::min(*request.limit, kAuditMaxPage);
  return kAuditDefaultPage;
}

bool starts_with_formula_trigger(std::string_view field) {
  if (field.empty()) return false;
  switch (field.front()) {
    case '\t':
    case '\r':
    case '+':
    case '-':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string encode_audit_cursor(std::string_view created_at, std::string_view id) {
  return db::page_cursor_encode(kAuditCursorLabel,
                                {db::SqlArg(std::string(created_at)), db::SqlArg(std::string(id))});
}

AuditSearchQuery build_audit_search_query(const records::AuditSearchRequest& request) {
  AuditSearchQuery query;
  std::vector<std::string> conditions;
  const auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value) return;
    conditions.emplace_back(condition);
    query.values.push_back(*value);
  };
  add(request.user_id, "user_id = ?");
  add(request.patient_id, "patient_id = ?");
  add(request.action, "action = ?");
  add(request.date_from, "created_at >= ?");
  add(request.date_to, "created_at <= ?");

  const std::string order = " ORDER BY " + db::order_by_clause(audit_page_order());
  query.page_sql = std::string(kPageSelect);
  if (request.cursor) {
    const std::vector<db::SqlArg> position = db::page_cursor_decode(
        kAuditCursorLabel, *request.cursor, {db::SqlArgKind::Text, db::SqlArgKind::Text});
    db::KeysetCondition keyset = db::keyset_page_condition(audit_page_order(), position);
    query.has_cursor = true;
    conditions.push_back(keyset.sql);
    for (db::SqlArg& value : keyset.args) {
      query.values.push_back(std::get<std::string>(std::move(value)));
    }
    query.page_sql += joined_conditions(conditions);
    query.page_sql += order;
    query.page_sql += " LIMIT ?";
  } else {
    const std::string filter = joined_conditions(conditions);
    query.count_sql = std::string(kCountSelect) + filter;
    query.page_sql += filter;
    query.page_sql += order;
    query.page_sql += " LIMIT ?";
    query.page_sql += " OFFSET ?";
  }
  return query;
}

records::AuditSearchResponse search_audit_log(db::Pool& pool,
                                              const records::AuditSearchRequest& request) {
  return db::with_database_site("audit::search_audit_log", [&] {
    if (request.date_from && request.date_to && *request.date_from > *request.date_to) {
      throw AppError::validation("Invalid date range: dateFrom (" + *request.date_from +
                                 ") is after dateTo (" + *request.date_to + ")");
    }
    const AuditSearchQuery query = build_audit_search_query(request);
    const std::int64_t page_size = page_size_of(request);
    const std::int64_t offset = (request.offset && *request.offset >= 0) ? *request.offset : 0;

    records::AuditSearchResponse response;
    db::Connection connection = pool.acquire();
    if (query.count_sql) {
      db::Statement count = connection.prepare(*query.count_sql);
      // Only a request without a cursor is counted, so every value is a filter value.
      int index = 0;
      for (const std::string& value : query.values) count.bind(++index, value);
      if (!count.step()) throw AppError::database(std::string(db::kNoRowsText));
      response.total = count.column<std::int64_t>(0);
    }

    db::Statement page = connection.prepare(query.page_sql);
    int index = 0;
    for (const std::string& value : query.values) page.bind(++index, value);
    page.bind(++index, page_size);
    if (!query.has_cursor) page.bind(++index, offset);
    while (page.step()) {
      records::AuditEntry entry;
      entry.id = page.column<std::string>(0);
      entry.user_id = page.column<std::optional<std::string>>(1);
      entry.username = page.column<std::optional<std::string>>(2);
      entry.action = page.column<std::string>(3);
      entry.entity_type = page.column<std::string>(4);
      entry.entity_id = page.column<std::optional<std::string>>(5);
      entry.patient_id = page.column<std::optional<std::string>>(6);
      entry.details = page.column<std::optional<std::string>>(7);
      entry.created_at = page.column<std::string>(8);
      // The name typed for an account that does not exist is unverified input, often a
      // password typed into the wrong field: it stays in the row but is never shown.
      if (entry.action == "login_failed" && entry.details &&
          entry.details->starts_with("unknown username")) {
        entry.username.reset();
      }
      response.entries.push_back(std::move(entry));
    }

    if (!response.entries.empty() &&
        static_cast<std::int64_t>(response.entries.size()) == page_size) {
      const records::AuditEntry& last = response.entries.back();
      response.next_cursor = encode_audit_cursor(last.created_at, last.id);
    }
    return response;
  });
}

std::string csv_line(std::span<const std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line += ',';
    first = false;
    line += '"';
    if (starts_with_formula_trigger(field)) line += '\'';
    for (char c : field) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  line += "\r\n";
  return line;
}

std::string audit_csv_header() {
  static constexpr std::array<std::string_view, 9> kHeader = {
      "created_at", "username",   "user_id", "action", "entity_type",
      "entity_id",  "patient_id", "details", "id"};
  return "\xEF\xBB\xBF" + csv_line(kHeader);
}

std::string audit_csv_rows(std::span<const records::AuditEntry> entries) {
  const auto or_empty = [](const std::optional<std::string>& value) -> std::string_view {
    return value ? std::string_view(*value) : std::string_view();
  };
  std::string out;
  for (const records::AuditEntry& entry : entries) {
    const std::array<std::string_view, 9> fields = {entry.created_at,
                                                    or_empty(entry.username),
                                                    or_empty(entry.user_id),
                                                    entry.action,
                                                    entry.entity_type,
                                                    or_empty(entry.entity_id),
                                                    or_empty(entry.patient_id),
                                                    or_empty(entry.details),
                                                    entry.id};
    out += csv_line(fields);
  }
  return out;
}

AuditCsvExport write_audit_csv_export(const records::AuditSearchRequest& filters,
                                      const AuditSearchFunction& search,
                                      const std::function<void(std::string_view)>& write) {
  records::AuditSearchRequest request;
  request.user_id = filters.user_id;
  request.patient_id = filters.patient_id;
  request.action = filters.action;
  request.date_from = filters.date_from;
  request.date_to = filters.date_to;
  request.limit = kAuditDefaultPage;
  request.for_export = true;

  write(audit_csv_header());
  AuditCsvExport result;
  bool first_page = true;
  while (true) {
    const records::AuditSearchResponse page = search(request);
    if (first_page) {
      result.total = page.total;
      first_page = false;
    }
    result.exported += page.entries.size();
    write(audit_csv_rows(page.entries));
    // A cursor that repeats would loop for ever; the first page's total bounds the export
    // even while rows keep being appended.
    if (!page.next_cursor || page.next_cursor == request.cursor ||
        static_cast<std::int64_t>(result.exported) >= result.total) {
      break;
    }
    request.cursor = page.next_cursor;
  }
  return result;
}

}  // namespace keldrin::audit
