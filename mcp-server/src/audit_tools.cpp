#include "audit_tools.hpp"

#include <algorithm>
#include <limits>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_search.hpp"
#include "keldrin/core/audit/mcp_audit.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/audit.hpp"
#include "tool_records.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

std::optional<std::string> text_filter(const json* arguments, const char* name) {
  if (arguments == nullptr || !arguments->is_object()) return std::nullopt;
  const auto found = arguments->find(name);
  if (found == arguments->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A whole number as written (no fraction, no exponent) within 64 signed bits.
std::optional<std::int64_t> whole_number(const json* arguments, const char* name) {
  if (arguments == nullptr || !arguments->is_object()) return std::nullopt;
  const auto found = arguments->find(name);
  if (found == arguments->end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

ToolResult query_audit_log_tool(const ToolCall& call) {
  audit::McpAuditFiltersDto filters;
  filters.start_date = text_filter(call.arguments, "startDate");
  filters.end_date = text_filter(call.arguments, "endDate");
  filters.tool_name = text_filter(call.arguments, "toolName");
  filters.result = text_filter(call.arguments, "result");
  // Clamped here, before the query: the repository's own ceiling is far larger than what an
  // assistant should receive in one answer.
  const std::optional<std::int64_t> limit = whole_number(call.arguments, "limit");
  filters.limit =
      (limit && *limit >= 1) ? std::min(*limit, kMcpAuditMaxLimit) : kMcpAuditDefaultLimit;
  const std::optional<std::int64_t> offset = whole_number(call.arguments, "offset");
  if (offset && *offset >= 0) filters.offset = offset;

  audit::McpAuditPage page = audit::query_mcp_audit_entries(*call.handler.pool, filters);
  std::vector<McpAuditEntry> entries;
  entries.reserve(page.entries.size());
  for (audit::McpAuditEntry& row : page.entries) entries.push_back(to_entry(std::move(row)));
  return record_text_result(entries);
}

ToolResult search_audit_log_tool(const ToolCall& call) {
  records::AuditSearchRequest request;
  if (call.arguments != nullptr && call.arguments->is_object()) {
    try {
      request =
          ::keldrin::json::from_json_text<records::AuditSearchRequest>(call.arguments->dump());
    } catch (const AppError&) {
      // The reader's own description would echo the caller's values back.
      throw AppError::validation("Invalid audit search parameters");
    } catch (const nlohmann::json::exception&) {
      throw AppError::validation("Invalid audit search parameters");
    }
  }
  request.limit =
      std::clamp(request.limit.value_or(kAppAuditDefaultLimit), std::int64_t{1}, kAppAuditMaxLimit);
  // The search refuses an inverted date range itself, before it reads anything.
  return record_text_result(to_page(audit::search_audit_log(*call.handler.pool, request)));
}

}  // namespace keldrin::mcp_server
