#include "keldrin/core/audit/mcp_audit.hpp"

#include "keldrin/core/db/result_row.hpp"

#include "keldrin/core/util/record.hpp"

#include <algorithm>
#include <chrono>

#include "audit/audit_internal.hpp"
#include "audit/chain_receipt_internal.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::audit {
namespace {

constexpr std::string_view kPageSelect =
    "SELECT id, timestamp, client_id, tool_name, parameters, permission_gate, result, "
    "error_message, created_at FROM mcp_audit_log WHERE 1=1";
// rowid breaks ties between rows of one timestamp: it is unique and never changes, so the
// order is total and consecutive offset pages neither skip nor repeat a row. The timestamp
// index carries rowid, so the order needs no sort.
constexpr std::string_view kPageOrder = " ORDER BY timestamp DESC, rowid DESC";
constexpr std::string_view kCountSelect = "SELECT COUNT(*) FROM mcp_audit_log WHERE 1=1";

constexpr std::string_view kInsertChained =
    "INSERT INTO mcp_audit_log (id, timestamp, client_id, tool_name, parameters, permission_gate, "
    "result, "
    "error_message, created_at, prev_mac, mac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertPlain =
    "INSERT INTO mcp_audit_log (id, timestamp, client_id, tool_name, parameters, permission_gate, "
    "result, error_message, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string created_at_of(const NewMcpAuditRow& row) {
  return row.created_at ? *row.created_at
                        : util::format_utc_millis(std::chrono::system_clock::now());
}

const detail::ChainAppendShape kMcpChainShape{
    AuditChain::Mcp,
    "mcp",
    "SELECT mac FROM mcp_audit_log ORDER BY rowid DESC LIMIT 1",
    "SELECT legacy_count, chained_count, last_mac, anchor_mac FROM mcp_audit_chain_anchor WHERE id "
    "= 1",
    "SELECT COUNT(*) FROM mcp_audit_log",
    "INSERT INTO mcp_audit_chain_anchor (id, legacy_count, chained_count, last_mac, anchor_mac) "
    "VALUES (1, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET legacy_count = excluded.legacy_count, "
    "chained_count = excluded.chained_count, last_mac = excluded.last_mac, "
    "anchor_mac = excluded.anchor_mac",
    "SELECT mac FROM mcp_audit_log ORDER BY rowid LIMIT 1 OFFSET ?",
};

}  // namespace

std::vector<std::uint8_t> mcp_audit_canonical_row(
    std::string_view id, std::string_view timestamp, const std::optional<std::string>& client_id,
    std::string_view tool_name, const std::optional<std::string>& parameters,
    std::string_view permission_gate, std::string_view result,
    const std::optional<std::string>& error_message, std::string_view created_at) {
  using detail::append_canonical_field;
  using detail::view_of;
  std::vector<std::uint8_t> out;
  out.reserve(9 + 8 * 9 + id.size() + timestamp.size() + tool_name.size() + permission_gate.size() +
              result.size() + created_at.size() + 128);
  append_canonical_field(out, id);
  append_canonical_field(out, timestamp);
  append_canonical_field(out, view_of(client_id));
  append_canonical_field(out, tool_name);
  append_canonical_field(out, view_of(parameters));
  append_canonical_field(out, permission_gate);
  append_canonical_field(out, result);
  append_canonical_field(out, view_of(error_message));
  append_canonical_field(out, created_at);
  return out;
}

std::string mcp_audit_hmac(const db::Key32& key, const std::optional<std::string>& prev_mac,
                           std::span<const std::uint8_t> canonical_row) {
  detail::HmacSha256 hmac(key);
  return detail::chained_row_mac(hmac, kMcpAuditGenesisLabel, prev_mac, canonical_row);
}

void append_mcp_audit_row(db::Pool& pool, const db::Key32& key, const NewMcpAuditRow& row) {
  db::with_database_site("audit::append_mcp_audit_row", [&] {
    // Made before the write lock is taken, as for the main chain.
    const std::string id = util::new_uuid_v4();
    const std::string created_at = created_at_of(row);
    detail::append_to_chain(
        pool, key, kMcpChainShape,
        [&](db::Connection& connection,
            const std::optional<std::string>& prev_mac) -> std::optional<std::string> {
          const std::vector<std::uint8_t> encoded = mcp_audit_canonical_row(
              id, row.timestamp, row.client_id, row.tool_name, row.parameters, row.permission_gate,
              row.result, row.error_message, created_at);
          std::string mac = mcp_audit_hmac(key, prev_mac, encoded);
          connection.execute(kInsertChained, id, row.timestamp, row.client_id, row.tool_name,
                             row.parameters, row.permission_gate, row.result, row.error_message,
                             created_at, prev_mac, mac);
          return mac;
        });
  });
}

void append_plain_mcp_audit_row(db::Pool& pool, const NewMcpAuditRow& row) {
  db::with_database_site("audit::append_plain_mcp_audit_row", [&] {
    const std::string id = util::new_uuid_v4();
    db::Connection connection = pool.acquire();
    connection.execute(kInsertPlain, id, row.timestamp, row.client_id, row.tool_name,
                       row.parameters, row.permission_gate, row.result, row.error_message,
                       created_at_of(row));
  });
}

void check_mcp_audit_date_range(const McpAuditFiltersDto& filters) {
  if (filters.start_date && filters.end_date && *filters.start_date > *filters.end_date) {
    throw AppError::validation("Invalid date range: startDate (" + *filters.start_date +
                               ") is after endDate (" + *filters.end_date + ")");
  }
}

std::vector<std::string> mcp_audit_filter_clause(const McpAuditFiltersDto& filters,
                                                 std::string& sql) {
  std::vector<std::string> values;
  const auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value) return;
    sql += condition;
    values.push_back(*value);
  };
  add(filters.start_date, " AND timestamp >= ?");
  add(filters.end_date, " AND timestamp <= ?");
  add(filters.tool_name, " AND tool_name = ?");
  add(filters.result, " AND result = ?");
  return values;
}

McpAuditEntry read_mcp_audit_entry(const db::ResultRow& row) {
  McpAuditEntry entry;
  entry.id = row.decoded_text("id");
  entry.timestamp = row.decoded_text("timestamp");
  entry.client_id = row.optional_decoded_text("client_id");
  entry.tool_name = row.decoded_text("tool_name");
  entry.parameters = row.optional_decoded_text("parameters");
  entry.permission_gate = row.decoded_text("permission_gate");
  entry.result = row.decoded_text("result");
  entry.error_message = row.optional_decoded_text("error_message");
  entry.created_at = row.decoded_text("created_at");
  return entry;
}

McpAuditPage query_mcp_audit_entries(db::Pool& pool, const McpAuditFiltersDto& filters) {
  return db::with_database_site("audit::query_mcp_audit_entries", [&] {
    check_mcp_audit_date_range(filters);

    std::string page_sql(kPageSelect);
    const std::vector<std::string> values = mcp_audit_filter_clause(filters, page_sql);
    page_sql += kPageOrder;
    // Always bounded: a missing, zero or negative limit gives the largest page rather than
    // the whole table, which could be millions of rows held in memory at once.
    const bool limit_given = filters.limit && *filters.limit > 0;
    const std::int64_t limit =
        limit_given ? std::min(*filters.limit, kMcpAuditMaxPage) : kMcpAuditMaxPage;
    // The offset pages through a limit the caller chose; without one it is not applied.
    const std::int64_t offset =
        (limit_given && filters.offset && *filters.offset >= 0) ? *filters.offset : 0;
    page_sql += " LIMIT ? OFFSET ?";

    McpAuditPage page;
    {
      db::Connection connection = pool.acquire();
      db::Statement statement = connection.prepare(page_sql);
      int index = 0;
      for (const std::string& value : values) statement.bind(++index, value);
      statement.bind(++index, limit);
      statement.bind(++index, offset);
      while (statement.step()) {
        page.entries.push_back(read_mcp_audit_entry(db::current_result_row(statement)));
      }
    }

    std::string count_sql(kCountSelect);
    mcp_audit_filter_clause(filters, count_sql);
    db::Connection connection = pool.acquire();
    db::Statement count = connection.prepare(count_sql);
    int index = 0;
    for (const std::string& value : values) count.bind(++index, value);
    if (!count.step()) throw AppError::database(std::string(db::kNoRowsText));
    page.total_count = count.column<std::int64_t>(0);
    return page;
  });
}

}  // namespace keldrin::audit

namespace keldrin::audit {

KELDRIN_JSON_RECORD(McpAuditFiltersDto, "McpAuditFiltersDto",
                    opt("startDate", &McpAuditFiltersDto::start_date),
                    opt("endDate", &McpAuditFiltersDto::end_date),
                    opt("toolName", &McpAuditFiltersDto::tool_name),
                    opt("result", &McpAuditFiltersDto::result),
                    opt("limit", &McpAuditFiltersDto::limit),
                    opt("offset", &McpAuditFiltersDto::offset))

KELDRIN_JSON_RECORD(McpAuditEntry, "McpAuditEntry", req("id", &McpAuditEntry::id),
                    req("timestamp", &McpAuditEntry::timestamp),
                    opt("clientId", &McpAuditEntry::client_id),
                    req("toolName", &McpAuditEntry::tool_name),
                    opt("parameters", &McpAuditEntry::parameters),
                    req("permissionGate", &McpAuditEntry::permission_gate),
                    req("result", &McpAuditEntry::result),
                    opt("errorMessage", &McpAuditEntry::error_message),
                    req("createdAt", &McpAuditEntry::created_at))

KELDRIN_JSON_RECORD(McpAuditPage, "McpAuditPage", req("entries", &McpAuditPage::entries),
                    req("totalCount", &McpAuditPage::total_count))

}  // namespace keldrin::audit
