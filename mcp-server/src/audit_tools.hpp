#pragma once
// The two audit tools: query_audit_log reads the MCP server's own chain, search_audit_log
// the vault's audit trail of user actions. Both answer small views that leave out client
// ids, recorded parameters, user names and details.

#include <cstdint>

#include "dispatcher.hpp"

namespace keldrin::mcp_server {

// query_audit_log's page sizes.
inline constexpr std::int64_t kMcpAuditDefaultLimit = 50;
inline constexpr std::int64_t kMcpAuditMaxLimit = 100;
// search_audit_log's page sizes.
inline constexpr std::int64_t kAppAuditDefaultLimit = 1000;
inline constexpr std::int64_t kAppAuditMaxLimit = 1000;

ToolResult query_audit_log_tool(const ToolCall& call);
ToolResult search_audit_log_tool(const ToolCall& call);

}  // namespace keldrin::mcp_server
