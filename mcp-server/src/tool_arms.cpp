#include <array>
#include <utility>

#include "audit_tools.hpp"
#include "catalog_tools.hpp"
#include "dispatcher.hpp"
#include "document_tools.hpp"
#include "patient_tools.hpp"

namespace keldrin::mcp_server {
namespace {

// Every catalogue tool's arm; a tool missing here answers "Tool not available".
constexpr std::array<std::pair<std::string_view, ToolArm>, 43> kArms = {{
    {"search_patients", &search_patients_tool},
    {"get_patient", &get_patient_tool},
    {"create_patient", &create_patient_tool},
    {"update_patient", &update_patient_tool},
    {"delete_patient", &delete_patient_tool},
    {"query_audit_log", &query_audit_log_tool},
    {"search_audit_log", &search_audit_log_tool},
    {"list_documents", &list_documents_tool},
    {"get_document", &get_document_tool},
    {"import_document", &import_document_tool},
    {"delete_document", &delete_document_tool},
    {"open_document", &open_document_tool},
    {"update_document_metadata", &update_document_metadata_tool},
    {"export_document", &export_document_tool},
    {"search_documents", &search_documents_tool},
    {"import_documents", &import_documents_tool},
    {"export_documents", &export_documents_tool},
    {"list_tags", &list_tags_tool},
    {"get_document_tags", &get_document_tags_tool},
    {"list_patient_tags", &list_patient_tags_tool},
    {"create_tag", &create_tag_tool},
    {"assign_document_tags", &assign_document_tags_tool},
    {"assign_patient_tags", &assign_patient_tags_tool},
    {"get_taxonomy_tree", &get_taxonomy_tree_tool},
    {"get_patient_taxonomy", &get_patient_taxonomy_tool},
    {"get_document_taxonomy", &get_document_taxonomy_tool},
    {"create_taxonomy_node", &create_taxonomy_node_tool},
    {"rename_taxonomy_node", &rename_taxonomy_node_tool},
    {"set_taxonomy_node_fdi", &set_taxonomy_node_fdi_tool},
    {"move_taxonomy_node", &move_taxonomy_node_tool},
    {"reorder_taxonomy_nodes", &reorder_taxonomy_nodes_tool},
    {"delete_taxonomy_node", &delete_taxonomy_node_tool},
    {"set_patient_taxonomy", &set_patient_taxonomy_tool},
    {"set_document_taxonomy", &set_document_taxonomy_tool},
    {"list_backups", &list_backups_tool},
    {"create_backup", &create_backup_tool},
    {"transform_images", &transform_images_tool},
    {"list_scenarios", &list_scenarios_tool},
    {"get_scenario", &get_scenario_tool},
    {"create_scenario", &create_scenario_tool},
    {"update_scenario", &update_scenario_tool},
    {"delete_scenario", &delete_scenario_tool},
    {"import_with_scenario", &import_with_scenario_tool},
}};

}  // namespace

ToolArm find_arm(std::string_view tool_name) {
  for (const auto& [name, arm] : kArms) {
    if (name == tool_name) return arm;
  }
  return nullptr;
}

}  // namespace keldrin::mcp_server
