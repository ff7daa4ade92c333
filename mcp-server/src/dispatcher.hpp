#pragma once
// The tools/call dispatcher: finds the tool, passes its permission gate, runs its arm over
// the core library, turns the outcome into the MCP answer and leaves exactly one row in the
// MCP audit chain for every call, refused or not. A started call runs to its end, its row
// included. Calls run concurrently; the dispatcher holds no lock.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keldrin/core/audit/mcp_audit.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "request_permissions.hpp"
#include "server_handler.hpp"
#include "tool_results.hpp"

namespace keldrin::mcp_server {

// One call as an arm sees it: the shared state, the permission view loaded for this very
// request (passed down, never shared between calls) and the call's arguments (nullptr when
// the call carried none).
struct ToolCall {
  const McpServerHandler& handler;
  const mcp::McpPermissionConfig& permissions;
  std::string_view name;
  const nlohmann::json* arguments;
};

// An arm answers a tool result or throws AppError.
using ToolArm = ToolResult (*)(const ToolCall& call);

// The arm of a catalogue tool, or nullptr while it is not built.
ToolArm find_arm(std::string_view tool_name);

ToolAnswer handle_tools_call(const McpServerHandler& handler,
                             const mcp::McpPermissionConfig& permissions,
                             std::string_view tool_name, const nlohmann::json* arguments);

// Writes the row: chained under the handler's audit key, plain without one.
void append_mcp_audit_row(const McpServerHandler& handler, const audit::NewMcpAuditRow& row);

// The fixed title an audit row records for a failure instead of its message, which can hold
// patient data.
std::string_view error_kind_title(ErrorKind kind) noexcept;

// Write tools hand their answer through these: the full record or text only when the call
// may also read that area, else the acknowledgement {"id":…,"updated":true}.
template <class Record>
ToolResult read_gated_record_result(const ToolCall& call, std::string_view read_key,
                                    const Record& record, const nlohmann::json& ack);
ToolResult read_gated_text_result(const ToolCall& call, std::string_view read_key, std::string text,
                                  std::string_view id);

template <class Record>
ToolResult read_gated_record_result(const ToolCall& call, std::string_view read_key,
                                    const Record& record, const nlohmann::json& ack) {
  if (allows(call.permissions, read_key)) return record_text_result(record);
  return json_text_result(ack);
}

}  // namespace keldrin::mcp_server
