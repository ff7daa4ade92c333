#pragma once
// The document tools: one document at a time (list, read, import, delete, open, update,
// export) and many at once (search, bulk import, bulk export). Plaintext of a stored file
// leaves the vault only into a new file outside the data folder, or into the open-temp
// folder for the one program that shows it.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "dispatcher.hpp"
#include "keldrin/core/storage/export_names.hpp"

namespace keldrin::mcp_server {

ToolResult list_documents_tool(const ToolCall& call);
ToolResult get_document_tool(const ToolCall& call);
ToolResult import_document_tool(const ToolCall& call);
ToolResult delete_document_tool(const ToolCall& call);
ToolResult open_document_tool(const ToolCall& call);
ToolResult update_document_metadata_tool(const ToolCall& call);
ToolResult export_document_tool(const ToolCall& call);
ToolResult search_documents_tool(const ToolCall& call);
ToolResult import_documents_tool(const ToolCall& call);
ToolResult export_documents_tool(const ToolCall& call);
ToolResult import_with_scenario_tool(const ToolCall& call);

// Creates a new file in `folder` named by `unique_export_file_name` from `name` and the
// call's used names and writes `bytes` to it; never replaces a file: a taken name moves on
// to the next numbered one. A failed write removes the file it created. Answers the path,
// or nullopt when no file could be written.
std::optional<std::filesystem::path> write_new_export_file(const std::filesystem::path& folder,
                                                           const std::string& name,
                                                           storage::UsedNames& used,
                                                           std::span<const std::uint8_t> bytes);

}  // namespace keldrin::mcp_server
