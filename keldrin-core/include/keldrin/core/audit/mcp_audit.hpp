#pragma once
// The MCP server's audit trail as the rest of the system sees it: the canonical encoding and
// chained MAC of an `mcp_audit_log` row (the MCP server's writer applies them, the chain
// verification repeats them), and the desktop program's paged, filtered read of the log.
//
// The chain shares the audit key, the anchor MAC and the MAC text form with `audit_log`
// (audit_chain.hpp); only the encoded columns and the genesis label differ.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::db {
class Pool;
class ResultRow;
}  // namespace keldrin::db

namespace keldrin::audit {

// Stands in the MAC input of the first chained MCP row. 21 ASCII bytes, different from
// kAuditGenesisLabel so that a row of one chain never verifies in the other. Fixed for the
// life of a vault.
inline constexpr std::string_view kMcpAuditGenesisLabel = "keldrin-mcp-audit-g01";
static_assert(kMcpAuditGenesisLabel.size() == 21);

// The most rows one query answers, whatever the filters ask for: the desktop holds a whole
// page in memory and sends it to the web view as one message.
inline constexpr std::int64_t kMcpAuditMaxPage = 10'000;

// Filters of the MCP audit query; every member optional, null counting as absent.
struct McpAuditFiltersDto {
  std::optional<std::string> start_date;  // rows with timestamp >= it (text comparison)
  std::optional<std::string> end_date;    // rows with timestamp <= it
  std::optional<std::string> tool_name;
  std::optional<std::string> result;
  std::optional<std::int64_t> limit;   // page size when > 0, at most kMcpAuditMaxPage
  std::optional<std::int64_t> offset;  // rows to skip when >= 0 and a limit > 0 is given
};
KELDRIN_JSON_DECLARE(McpAuditFiltersDto)

// One row of `mcp_audit_log`, without its MAC columns.
struct McpAuditEntry {
  std::string id;
  std::string timestamp;
  std::optional<std::string> client_id;
  std::string tool_name;
  std::optional<std::string> parameters;
  std::string permission_gate;
  std::string result;
  std::optional<std::string> error_message;
  std::string created_at;

  bool operator==(const McpAuditEntry&) const = default;
};
KELDRIN_JSON_DECLARE(McpAuditEntry)

// One `mcp_audit_log` row, each field from the column of its name; the chain columns and any
// other column are ignored. Decoding rules as read_user_record's (auth/users.hpp).
McpAuditEntry read_mcp_audit_entry(const db::ResultRow& row);

struct McpAuditPage {
  std::vector<McpAuditEntry> entries;
  // Rows matching the filters, regardless of limit and offset.
  std::int64_t total_count = 0;
};
KELDRIN_JSON_DECLARE(McpAuditPage)

// The canonical encoding of an MCP row: the nine columns in this order, each 0x00 when
// NULL (only client_id, parameters and error_message can be), else 0x01, the byte length as
// 8 big-endian bytes and the bytes. The same field encoding as audit_mac_message.
std::vector<std::uint8_t> mcp_audit_canonical_row(
    std::string_view id, std::string_view timestamp, const std::optional<std::string>& client_id,
    std::string_view tool_name, const std::optional<std::string>& parameters,
    std::string_view permission_gate, std::string_view result,
    const std::optional<std::string>& error_message, std::string_view created_at);

// HMAC(key, prev_mac's 64 characters, or kMcpAuditGenesisLabel when absent, then the
// encoding), as 64 lowercase hex characters.
std::string mcp_audit_hmac(const db::Key32& key, const std::optional<std::string>& prev_mac,
                           std::span<const std::uint8_t> canonical_row);

// One tool call as the MCP server records it; the appender adds the id, and created_at when
// the caller leaves it out.
struct NewMcpAuditRow {
  std::string timestamp;  // time of the call
  // The server records the call time here too, so one row carries one moment; absent: the
  // time of the append.
  std::optional<std::string> created_at;
  std::optional<std::string> client_id;
  std::string tool_name;
  std::optional<std::string> parameters;  // sanitised, shortened JSON of the arguments
  std::string permission_gate;
  std::string result;  // "success", "permission_denied" or "error"
  std::optional<std::string> error_message;
};

// The MCP server's chained append: one BEGIN IMMEDIATE transaction that MACs the row under
// the newest row's MAC, inserts it and brings mcp_audit_chain_anchor forward, then the
// chain's receipt (chain_receipt.hpp). Throws DatabaseError; nothing is written then.
void append_mcp_audit_row(db::Pool& pool, const db::Key32& key, const NewMcpAuditRow& row);

// The append of a server that holds no audit key: one INSERT, no MACs, the anchor untouched
// (the verifier counts such rows as predating the chain). Throws DatabaseError.
void append_plain_mcp_audit_row(db::Pool& pool, const NewMcpAuditRow& row);

// ValidationError "Invalid date range: startDate (…) is after endDate (…)" when both dates
// are given and the start sorts after the end (byte-wise text order).
void check_mcp_audit_date_range(const McpAuditFiltersDto& filters);

// Appends " AND timestamp >= ?", " AND timestamp <= ?", " AND tool_name = ?",
// " AND result = ?" for the filters present, in that order, and answers their values in
// the same order. Values are only ever bound.
std::vector<std::string> mcp_audit_filter_clause(const McpAuditFiltersDto& filters,
                                                 std::string& sql);

// One page of the log, newest timestamp first (rows of one timestamp newest insertion
// first, so that offset pages never skip or repeat a row), and the count of every match.
// The page never holds more than kMcpAuditMaxPage rows: without a usable limit it holds
// the first kMcpAuditMaxPage. Throws the date-range ValidationError before any query, or
// DatabaseError.
McpAuditPage query_mcp_audit_entries(db::Pool& pool, const McpAuditFiltersDto& filters);

}  // namespace keldrin::audit
