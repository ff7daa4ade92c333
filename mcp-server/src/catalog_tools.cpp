#include "catalog_tools.hpp"

#include <string>
#include <vector>

#include "cli.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/scenarios.hpp"
#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/records/node_selection.hpp"
#include "keldrin/core/records/scenarios.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/folder_backup.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "readers.hpp"
#include "tool_checks.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

// A list of records given inline (positions, selections): absent is the missing-field
// sentence, anything the record reader refuses, null included, is `label` + its reason.
template <class T>
std::vector<T> record_list_arg(const json& arguments, std::string_view name,
                               std::string_view label) {
  const auto found = arguments.find(std::string(name));
  if (found == arguments.end()) {
    throw AppError::validation("Missing required field: " + std::string(name));
  }
  try {
    return keldrin::json::from_value<std::vector<T>>(keldrin::json::parse(found->dump()));
  } catch (const AppError& error) {
    if (error.kind() != ErrorKind::ValidationError) throw;
    throw AppError::validation(std::string(label) + error.message());
  }
}

// The version a node edit is written over: read from the whole tree just before the write.
std::int64_t current_node_version(db::Pool& pool, const std::string& node_id) {
  const std::optional<std::int64_t> version =
      find_node_version(db::taxonomy_node_repository::list(pool), node_id);
  if (!version) throw AppError::not_found("node " + node_id);
  return *version;
}

ToolResult text(std::string message) { return ToolResult{std::move(message), false}; }

}  // namespace

// --- tags ---------------------------------------------------------------------------------

ToolResult list_tags_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string tag_type = required_string_arg(arguments, "tagType");
  std::vector<records::Tag> tags = db::tag_repository::list_by_type(*call.handler.pool, tag_type);
  const bool truncated = truncate_list(tags);
  return capped_list_result("items", tags, truncated);
}

ToolResult get_document_tags_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "documentId");
  return record_text_result(db::tag_repository::list_document_tags(*call.handler.pool, id).items);
}

ToolResult list_patient_tags_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "patientId");
  return record_text_result(db::tag_repository::list_patient_tags(*call.handler.pool, id).items);
}

ToolResult create_tag_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string name = required_string_arg(arguments, "name");
  const std::string tag_type = required_string_arg(arguments, "tagType");
  return record_text_result(db::tag_repository::create(*call.handler.pool, name, tag_type));
}

ToolResult assign_document_tags_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "documentId");
  const std::vector<std::string> tag_ids = required_string_list_arg(arguments, "tagIds");
  db::Pool& pool = *call.handler.pool;
  const std::int64_t version = db::tag_repository::list_document_tags(pool, id).version;
  db::tag_repository::assign_document_tags(pool, id, tag_ids, version);
  return text("Assigned " + std::to_string(tag_ids.size()) + " tag(s) to document");
}

ToolResult assign_patient_tags_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "patientId");
  const std::vector<std::string> tag_ids = required_string_list_arg(arguments, "tagIds");
  db::Pool& pool = *call.handler.pool;
  const std::int64_t version = db::tag_repository::list_patient_tags(pool, id).version;
  db::tag_repository::assign_patient_tags(pool, id, tag_ids, version);
  return text("Assigned " + std::to_string(tag_ids.size()) + " tag(s) to patient");
}

// --- taxonomy -----------------------------------------------------------------------------

ToolResult get_taxonomy_tree_tool(const ToolCall& call) {
  std::vector<records::TaxNode> tree = db::taxonomy_node_repository::list(*call.handler.pool);
  std::size_t budget = kListCap;
  const bool truncated = truncate_taxonomy_tree(tree, budget);
  return capped_list_result("tree", tree, truncated);
}

ToolResult get_patient_taxonomy_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "patientId");
  return record_text_result(
      db::taxonomy_tagging_repository::get_patient_nodes(*call.handler.pool, id).items);
}

ToolResult get_document_taxonomy_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "documentId");
  return record_text_result(
      db::taxonomy_tagging_repository::get_document_nodes(*call.handler.pool, id).items);
}

ToolResult create_taxonomy_node_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string parent_id = required_string_arg(arguments, "parentId");
  const std::string name = required_string_arg(arguments, "name");
  const bool fdi = required_bool_arg(arguments, "fdiEnabled");
  return record_text_result(
      db::taxonomy_node_repository::create(*call.handler.pool, parent_id, name, fdi));
}

ToolResult rename_taxonomy_node_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  const std::string new_name = required_string_arg(arguments, "newName");
  db::Pool& pool = *call.handler.pool;
  db::taxonomy_node_repository::rename(pool, id, new_name, current_node_version(pool, id));
  return text("Renamed taxonomy node");
}

ToolResult set_taxonomy_node_fdi_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  const bool enabled = required_bool_arg(arguments, "enabled");
  db::Pool& pool = *call.handler.pool;
  db::taxonomy_node_repository::set_fdi(pool, id, enabled, current_node_version(pool, id));
  return text(std::string("Set FDI capture to ") + (enabled ? "true" : "false"));
}

ToolResult move_taxonomy_node_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  const std::string new_parent = required_string_arg(arguments, "newParentId");
  db::Pool& pool = *call.handler.pool;
  db::taxonomy_node_repository::move(pool, id, new_parent, current_node_version(pool, id));
  return text("Moved taxonomy node");
}

ToolResult reorder_taxonomy_nodes_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string parent_id = required_string_arg(arguments, "parentId");
  const std::vector<std::string> ordered = required_string_list_arg(arguments, "orderedIds");
  db::Pool& pool = *call.handler.pool;
  db::taxonomy_node_repository::reorder(pool, parent_id, ordered,
                                        current_node_version(pool, parent_id));
  return text("Reordered taxonomy nodes");
}

ToolResult delete_taxonomy_node_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  db::Pool& pool = *call.handler.pool;
  db::taxonomy_node_repository::delete_node(pool, id, current_node_version(pool, id));
  return text("Deleted taxonomy node");
}

ToolResult set_patient_taxonomy_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "patientId");
  const std::vector<records::NodeSelection> selections =
      record_list_arg<records::NodeSelection>(arguments, "selections", "Invalid selections: ");
  db::Pool& pool = *call.handler.pool;
  const std::int64_t version = db::taxonomy_tagging_repository::get_patient_nodes(pool, id).version;
  db::taxonomy_tagging_repository::set_patient_nodes(pool, id, selections, version);
  return text("Set " + std::to_string(selections.size()) + " taxonomy assignment(s) on patient");
}

ToolResult set_document_taxonomy_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "documentId");
  const std::vector<std::string> node_ids = required_string_list_arg(arguments, "nodeIds");
  db::Pool& pool = *call.handler.pool;
  const std::int64_t version =
      db::taxonomy_tagging_repository::get_document_nodes(pool, id).version;
  db::taxonomy_tagging_repository::set_document_nodes(pool, id, node_ids, version);
  return text("Set " + std::to_string(node_ids.size()) + " taxonomy assignment(s) on document");
}

// --- scenarios ----------------------------------------------------------------------------

ToolResult list_scenarios_tool(const ToolCall& call) {
  return record_text_result(db::scenario_repository::list(*call.handler.pool));
}

ToolResult get_scenario_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  return record_text_result(db::scenario_repository::get(*call.handler.pool, id));
}

ToolResult create_scenario_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string name = required_string_arg(arguments, "name");
  const auto positions = record_list_arg<records::CreatePositionRequest>(arguments, "positions",
                                                                         "Invalid positions: ");
  return record_text_result(db::scenario_repository::create(*call.handler.pool, name, positions));
}

ToolResult update_scenario_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  const std::string name = required_string_arg(arguments, "name");
  const auto positions = record_list_arg<records::CreatePositionRequest>(arguments, "positions",
                                                                         "Invalid positions: ");
  db::Pool& pool = *call.handler.pool;
  const std::string stamp = db::scenario_repository::get(pool, id).updated_at;
  return record_text_result(db::scenario_repository::update(pool, id, name, positions, stamp));
}

ToolResult delete_scenario_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = required_string_arg(arguments, "id");
  db::Pool& pool = *call.handler.pool;
  const std::string stamp = db::scenario_repository::get(pool, id).updated_at;
  db::scenario_repository::remove(pool, id, stamp);
  return text("Deleted scenario");
}

// --- backups ------------------------------------------------------------------------------

// The desktop program's folder backup and listing, run on the data folder this server was
// started with: one implementation, so both sides name, stage and publish alike.
ToolResult list_backups_tool(const ToolCall& call) {
  return record_text_result(
      storage::list_folder_backups(data_root_of_storage(call.handler.storage_path)));
}

ToolResult create_backup_tool(const ToolCall& call) {
  return record_text_result(storage::create_folder_backup(
      data_root_of_storage(call.handler.storage_path), call.handler.pool));
}

// --- images -------------------------------------------------------------------------------

ToolResult transform_images_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string patient_id = required_string_arg(arguments, "patientId");
  std::vector<std::string> ids = required_string_list_arg(arguments, "documentIds");
  if (ids.empty()) throw AppError::validation("Field 'documentIds' must not be empty");
  const std::int64_t rotation = required_integer_arg(arguments, "rotation");
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    throw AppError::validation("rotation must be 0, 90, 180, or 270");
  }
  const bool flip_horizontal = required_bool_arg(arguments, "flipHorizontal");
  const bool flip_vertical = required_bool_arg(arguments, "flipVertical");
  const std::uint64_t modified = call.handler.local_service->transform_images(
      patient_id, std::move(ids), static_cast<std::uint16_t>(rotation), flip_horizontal,
      flip_vertical);
  return json_text_result(json{{"modified", modified}});
}

}  // namespace keldrin::mcp_server
