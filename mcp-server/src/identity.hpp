#pragma once
// The program's identity: shown by --help and --version and announced to the assistant in
// the answer to "initialize". One set, so the three never disagree.

#include <string_view>

namespace keldrin::mcp_server {

inline constexpr std::string_view kProgramName = "keldrin-mcp";
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kProgramDescription =
    "Keldrin MCP Server - AI assistant integration via Model Context Protocol";
inline constexpr std::string_view kServerInstructions =
    "Keldrin MCP server for managing patient records and documents";
// The one protocol revision this server speaks, whatever the assistant asks for.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
// Target of the server's own log events.
inline constexpr std::string_view kLogTarget = "keldrin_mcp";

}  // namespace keldrin::mcp_server
