#include "request_permissions.hpp"

#include "identity.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_key.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/util/logging.hpp"

#include <spdlog/spdlog.h>

namespace keldrin::mcp_server {

mcp::McpPermissionConfig load_request_permissions(const McpServerHandler& handler) {
  const db::Key32* key = handler.audit_key ? &*handler.audit_key : audit::installed_audit_key();
  // The server never signs the file: an unsigned file stays shut until the desktop signs it.
  mcp::McpPermissionLoad load = mcp::load_mcp_permissions(handler.permissions_path, key,
                                                          /*accept_unsigned=*/false,
                                                          /*unsigned_is_tampering=*/false);
  if (auto* loaded = std::get_if<mcp::LoadedMcpPermissions>(&load)) {
    return std::move(loaded->config);
  }
  const auto& failure = std::get<mcp::McpPermissionLoadError>(load);
  if (failure.digest) {
    try {
      audit::record_permission_integrity_failure(*handler.pool, key, *failure.digest);
    } catch (const AppError&) {
      util::get_logger(kLogTarget)
          ->warn("MCP permission integrity notification could not be recorded");
    }
  }
  return mcp::default_mcp_permissions();
}

bool allows(const mcp::McpPermissionConfig& view, std::string_view permission_key) {
  return mcp::mcp_gate_open(view, permission_key);
}

}  // namespace keldrin::mcp_server
