#pragma once
// What a tool call answers: a tool result (one text item and the isError flag) or a JSON-RPC
// protocol error. The builders write answers as compact JSON; the error result decides by an
// error's kind what the assistant may see of it, so database, file and cipher details never
// leave the process. Pure; safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::mcp_server {

struct ToolResult {
  std::string text;
  bool is_error = false;

  bool operator==(const ToolResult&) const = default;
};

struct ProtocolError {
  int code = 0;
  std::string message;

  bool operator==(const ProtocolError&) const = default;
};

using ToolAnswer = std::variant<ToolResult, ProtocolError>;

// The one protocol error a tool call can get: the same for an unknown tool and a tool whose
// permission is off, so the two cannot be told apart.
inline constexpr int kInvalidRequest = -32600;
inline constexpr std::string_view kToolNotAvailable = "Tool not available";
ProtocolError tool_not_available();

// The result object of a tools/call answer: {"content":[{"type":"text","text":…}],"isError":…}.
nlohmann::ordered_json tool_result_json(const ToolResult& result);

// A value assembled at run time, written compactly (objects in byte order of their keys).
// IoError "Serialization error: …" when it cannot be written (text that is not UTF-8).
ToolResult json_text_result(const nlohmann::json& value);

// A record (or list of records) written compactly with its keys in declared order.
template <class T>
ToolResult record_text_result(const T& record) {
  std::string text;
  text.reserve(128);
  try {
    json::write_json(text, record);
  } catch (const std::exception& error) {
    throw AppError::io(std::string("Serialization error: ") + error.what());
  }
  return ToolResult{std::move(text), false};
}

// The lists of the list tools are cut to this many items, the taxonomy tree to this many
// nodes: an answer stays readable however large the vault grows.
inline constexpr std::size_t kListCap = 200;

// Keeps the first 200 items; true when items were dropped.
template <class T>
bool truncate_list(std::vector<T>& items) {
  if (items.size() <= kListCap) return false;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kListCap), items.end());
  return true;
}

// {"<key>":[…],"truncated":…}: a list cut by truncate_list (or the tree by its trimmer). The
// list key sorts before "truncated", as every generic object of these answers is written.
template <class T>
ToolResult capped_list_result(std::string_view key, const std::vector<T>& items, bool truncated) {
  ToolResult list = record_text_result(items);
  list.text = "{\"" + std::string(key) + "\":" + list.text +
              (truncated ? ",\"truncated\":true}" : ",\"truncated\":false}");
  return list;
}

// Keeps the first `budget` nodes in depth-first pre-order (each kept node keeps its place
// and its ancestors), lowering the budget; true when any node was dropped.
bool truncate_taxonomy_tree(std::vector<records::TaxNode>& roots, std::size_t& budget);

// The acknowledgement of a write whose record the caller may not read: {"id":…,"updated":true}.
nlohmann::json acknowledgement(std::string_view id);

// The tool result the assistant sees for a failed tool (isError true).
ToolResult tool_error_result(std::string_view tool_name, const nlohmann::json* arguments,
                             const AppError& error);

// The partial-failure report of transform_images, checked against the call's own document
// ids; nullopt when the report does not check out. `rest` is the message after its prefix.
std::optional<std::string> batch_transform_outcome(std::string_view rest,
                                                   const nlohmann::json* arguments);

}  // namespace keldrin::mcp_server
