#pragma once
// The tools over the vault's catalogues and housekeeping: flat tags, the taxonomy tree and
// its assignments, import scenarios, folder backups and the batch image transform. Every
// arm checks all its arguments before it reads or writes the vault, and writes with the
// version it read just before, so a change made meanwhile is refused, never overwritten.

#include "dispatcher.hpp"

namespace keldrin::mcp_server {

ToolResult list_tags_tool(const ToolCall& call);
ToolResult get_document_tags_tool(const ToolCall& call);
ToolResult list_patient_tags_tool(const ToolCall& call);
ToolResult create_tag_tool(const ToolCall& call);
ToolResult assign_document_tags_tool(const ToolCall& call);
ToolResult assign_patient_tags_tool(const ToolCall& call);

ToolResult get_taxonomy_tree_tool(const ToolCall& call);
ToolResult get_patient_taxonomy_tool(const ToolCall& call);
ToolResult get_document_taxonomy_tool(const ToolCall& call);
ToolResult create_taxonomy_node_tool(const ToolCall& call);
ToolResult rename_taxonomy_node_tool(const ToolCall& call);
ToolResult set_taxonomy_node_fdi_tool(const ToolCall& call);
ToolResult move_taxonomy_node_tool(const ToolCall& call);
ToolResult reorder_taxonomy_nodes_tool(const ToolCall& call);
ToolResult delete_taxonomy_node_tool(const ToolCall& call);
ToolResult set_patient_taxonomy_tool(const ToolCall& call);
ToolResult set_document_taxonomy_tool(const ToolCall& call);

ToolResult list_scenarios_tool(const ToolCall& call);
ToolResult get_scenario_tool(const ToolCall& call);
ToolResult create_scenario_tool(const ToolCall& call);
ToolResult update_scenario_tool(const ToolCall& call);
ToolResult delete_scenario_tool(const ToolCall& call);

ToolResult list_backups_tool(const ToolCall& call);
ToolResult create_backup_tool(const ToolCall& call);

ToolResult transform_images_tool(const ToolCall& call);

}  // namespace keldrin::mcp_server
