#pragma once
// The permission view of one tools/list or tools/call: the MCP permissions file read and
// verified afresh for that request, so a change the desktop program makes takes effect at
// the next request. Every failure gives the all-denied view. A file that is present but
// cannot be parsed or fails its integrity check is recorded once per distinct content in the
// vault's audit log; a missing, unreadable or unsigned file is not.

#include <string_view>

#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "server_handler.hpp"

namespace keldrin::mcp_server {

mcp::McpPermissionConfig load_request_permissions(const McpServerHandler& handler);

// Whether the view switches this permission key on (a missing key is off).
bool allows(const mcp::McpPermissionConfig& view, std::string_view permission_key);

}  // namespace keldrin::mcp_server
