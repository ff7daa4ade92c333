#pragma once
// The 43 tools keldrin-mcp offers: name, the permission key of the MCP permissions file that
// gates it, the description the assistant is shown, and each tool's JSON input schema. The
// table is constant and its order is the order of the tool list. Safe on any thread.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keldrin::mcp_server {

struct McpToolEntry {
  std::string_view name;
  std::string_view permission_key;
  std::string_view description;
};

inline constexpr std::size_t kMcpToolCount = 43;
extern const std::array<McpToolEntry, kMcpToolCount> kMcpToolTable;

// The row whose name has exactly these bytes, or nullptr.
const McpToolEntry* find_tool(std::string_view name) noexcept;

// The input schema of a catalogue tool, built afresh on every call (the caller owns it);
// an empty object for any other name. Objects are ordered by key, so the written form lists
// keys in ascending byte order.
nlohmann::json tool_schemas(std::string_view name);

}  // namespace keldrin::mcp_server
