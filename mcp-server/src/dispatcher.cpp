#include "dispatcher.hpp"

#include <chrono>

#include "audit_summary.hpp"
#include "catalogue.hpp"
#include "identity.hpp"
#include "keldrin/core/util/logging.hpp"

#include <spdlog/spdlog.h>
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::mcp_server {

std::string_view error_kind_title(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound:
      return "Not found";
    case ErrorKind::ValidationError:
      return "Validation error";
    case ErrorKind::DatabaseError:
      return "Database error";
    case ErrorKind::IoError:
      return "IO error";
    case ErrorKind::Conflict:
      return "Conflict";
    case ErrorKind::AuthenticationError:
      return "Authentication error";
    case ErrorKind::MfaRequired:
      return "MFA code required";
    case ErrorKind::AuthorizationError:
      return "Authorization error";
    case ErrorKind::CryptoError:
      return "Cryptography error";
    case ErrorKind::ContractMismatch:
      return "Contract version mismatch";
    case ErrorKind::ExecutionBlocked:
      return "Execution blocked";
    case ErrorKind::SessionExpired:
      return "Session expired";
    case ErrorKind::SecondaryPasswordRequired:
      return "Secondary password required";
    case ErrorKind::OutcomeUnknown:
      return "Outcome unknown";
  }
  return "Internal error";
}

ToolResult read_gated_text_result(const ToolCall& call, std::string_view read_key, std::string text,
                                  std::string_view id) {
  if (allows(call.permissions, read_key)) return ToolResult{std::move(text), false};
  return json_text_result(acknowledgement(id));
}

void append_mcp_audit_row(const McpServerHandler& handler, const audit::NewMcpAuditRow& row) {
  if (handler.audit_key) {
    audit::append_mcp_audit_row(*handler.pool, *handler.audit_key, row);
  } else {
    audit::append_plain_mcp_audit_row(*handler.pool, row);
  }
}

ToolAnswer handle_tools_call(const McpServerHandler& handler,
                             const mcp::McpPermissionConfig& permissions,
                             std::string_view tool_name, const nlohmann::json* arguments) {
  const McpToolEntry* entry = find_tool(tool_name);
  audit::NewMcpAuditRow row;
  row.timestamp = util::format_utc_millis(std::chrono::system_clock::now());
  row.created_at = row.timestamp;
  row.client_id = handler.client_id;
  // Summarised before any check, so refused calls are recorded with their identifiers too.
  row.parameters = summarize_audit_parameters(tool_name, arguments);

  ToolAnswer answer;
  if (entry == nullptr) {
    answer = tool_not_available();
    row.tool_name = "unknown";
    row.permission_gate = "unknown";
    row.result = "error";
    row.error_message = std::string(kToolNotAvailable);
  } else if (!allows(permissions, entry->permission_key)) {
    answer = tool_not_available();
    row.tool_name = std::string(entry->name);
    row.permission_gate = std::string(entry->permission_key);
    row.result = "permission_denied";
    row.error_message = std::to_string(kInvalidRequest) + ": " + std::string(kToolNotAvailable);
  } else {
    row.tool_name = std::string(entry->name);
    row.permission_gate = std::string(entry->permission_key);
    const ToolCall call{handler, permissions, entry->name, arguments};
    try {
      const ToolArm arm = find_arm(entry->name);
      // A catalogue tool whose arm is not built yet answers like a refused argument.
      if (arm == nullptr) throw AppError::validation(std::string(kToolNotAvailable));
      ToolResult result = arm(call);
      // A result the tool itself marks as failed (a bulk export that wrote nothing) is
      // recorded as the failure it is.
      row.result = result.is_error ? "error" : "success";
      answer = std::move(result);
    } catch (const AppError& error) {
      answer = tool_error_result(entry->name, arguments, error);
      row.result = "error";
      row.error_message = std::string(error_kind_title(error.kind()));
    }
  }

  try {
    append_mcp_audit_row(handler, row);
  } catch (const AppError& error) {
    // The call's effects stand; the assistant gets the same answer as with the row stored.
    util::get_logger(kLogTarget)->error("Failed to write audit log entry: {}", error.text());
  }
  return answer;
}

}  // namespace keldrin::mcp_server
