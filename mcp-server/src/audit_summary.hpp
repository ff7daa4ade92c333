#pragma once
// The summary of a call's arguments that the MCP audit row stores instead of the arguments:
// how many there were and the record identifiers among them, in canonical UUID form, a few
// at most. Names, paths, notes, dates and queries never reach the audit trail. Pure; safe
// on any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keldrin::mcp_server {

// The identifier arguments in the order they are examined; only these may be recorded, and
// only when the tool's input schema declares them.
inline constexpr std::string_view kIdentifierArguments[] = {
    "id",     "patientId", "documentId", "documentIds", "tagId",       "tagIds",
    "nodeId", "nodeIds",   "scenarioId", "parentId",    "newParentId", "ids",
};
// At most this many identifiers in one summary, and this many from one array argument.
inline constexpr std::size_t kSummaryIdBudget = 12;
inline constexpr std::size_t kSummaryIdsPerArray = 5;

// The canonical UUID held by `text` after trimming White_Space, or nullopt.
std::optional<std::string> canonical_uuid_text(std::string_view text);

// Compact JSON with keys in byte order: "fieldCount", the recorded identifiers and
// "idsTruncated": true when a cap left one out. nullopt for no arguments object or an empty
// one.
std::optional<std::string> summarize_audit_parameters(std::string_view tool_name,
                                                      const nlohmann::json* arguments);

}  // namespace keldrin::mcp_server
