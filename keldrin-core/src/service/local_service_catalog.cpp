// Tags, the taxonomy and its snapshots, import scenarios, custom fields, time categories and
// the clinic configuration. The bodies hand their arguments unchanged to the repository that
// owns the rule; every check, message, transaction and version test lives there, so a host
// client, the desktop and the MCP tools meet one behaviour.

#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/documents/scenarios.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/patients/time_tags.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/taxonomy/taxonomy_snapshots.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"

namespace keldrin::service {

// ---- Tags ----------------------------------------------------------------------------------

records::Tag LocalService::create_tag(std::string name, std::string tag_type) const {
  return db::tag_repository::create(pool(), name, tag_type);
}

std::vector<records::Tag> LocalService::list_tags(std::string tag_type) const {
  return db::tag_repository::list_by_type(pool(), tag_type);
}

records::Versioned<records::Tag> LocalService::get_document_tags(std::string document_id) const {
  return db::tag_repository::list_document_tags(pool(), document_id);
}

void LocalService::assign_document_tags(std::string document_id, std::vector<std::string> tag_ids,
                                        std::int64_t expected_version) const {
  db::tag_repository::assign_document_tags(pool(), document_id, tag_ids, expected_version);
}

records::Versioned<records::Tag> LocalService::list_patient_tags(std::string patient_id) const {
  return db::tag_repository::list_patient_tags(pool(), patient_id);
}

void LocalService::assign_patient_tags(std::string patient_id, std::vector<std::string> tag_ids,
                                       std::int64_t expected_version) const {
  db::tag_repository::assign_patient_tags(pool(), patient_id, tag_ids, expected_version);
}

// ---- Taxonomy tree -------------------------------------------------------------------------

std::vector<records::TaxNode> LocalService::get_taxonomy_tree() const {
  return db::taxonomy_node_repository::list(pool());
}

records::TaxNode LocalService::create_taxonomy_root(std::string name, std::string scope) const {
  return db::taxonomy_node_repository::create_root(pool(), name, scope);
}

records::TaxNode LocalService::create_taxonomy_node(std::string parent_id, std::string name,
                                                    bool fdi_enabled) const {
  return db::taxonomy_node_repository::create(pool(), parent_id, name, fdi_enabled);
}

void LocalService::rename_taxonomy_node(std::string node_id, std::string new_name,
                                        std::int64_t expected_version) const {
  db::taxonomy_node_repository::rename(pool(), node_id, new_name, expected_version);
}

void LocalService::set_taxonomy_node_fdi(std::string node_id, bool enabled,
                                         std::int64_t expected_version) const {
  db::taxonomy_node_repository::set_fdi(pool(), node_id, enabled, expected_version);
}

void LocalService::move_taxonomy_node(std::string node_id, std::string new_parent_id,
                                      std::int64_t expected_version) const {
  db::taxonomy_node_repository::move(pool(), node_id, new_parent_id, expected_version);
}

void LocalService::reorder_taxonomy_nodes(std::string parent_id,
                                          std::vector<std::string> ordered_ids,
                                          std::int64_t expected_version) const {
  db::taxonomy_node_repository::reorder(pool(), parent_id, ordered_ids, expected_version);
}

void LocalService::delete_taxonomy_node(std::string node_id, std::int64_t expected_version) const {
  db::taxonomy_node_repository::delete_node(pool(), node_id, expected_version);
}

// ---- Taxonomy assignments ------------------------------------------------------------------

records::Versioned<records::NodeSelection> LocalService::get_patient_taxonomy(
    std::string patient_id) const {
  return db::taxonomy_tagging_repository::get_patient_nodes(pool(), patient_id);
}

void LocalService::set_patient_taxonomy(std::string patient_id,
                                        std::vector<records::NodeSelection> selections,
                                        std::int64_t expected_version) const {
  db::taxonomy_tagging_repository::set_patient_nodes(pool(), patient_id, selections,
                                                     expected_version);
}

records::Versioned<std::string> LocalService::get_document_taxonomy(std::string document_id) const {
  return db::taxonomy_tagging_repository::get_document_nodes(pool(), document_id);
}

void LocalService::set_document_taxonomy(std::string document_id, std::vector<std::string> node_ids,
                                         std::int64_t expected_version) const {
  db::taxonomy_tagging_repository::set_document_nodes(pool(), document_id, node_ids,
                                                      expected_version);
}

// ---- Taxonomy snapshots --------------------------------------------------------------------

void LocalService::create_taxonomy_snapshot(std::optional<std::string> label,
                                            std::optional<std::string> created_by) const {
  db::taxonomy_snapshot_repository::create(pool(), label, created_by);
}

std::vector<records::SnapshotSummary> LocalService::list_taxonomy_snapshots() const {
  return db::taxonomy_snapshot_repository::list(pool());
}

// ---- Import scenarios ----------------------------------------------------------------------

std::vector<records::ImportScenario> LocalService::list_scenarios() const {
  return db::scenario_repository::list(pool());
}

records::ImportScenario LocalService::get_scenario(std::string scenario_id) const {
  return db::scenario_repository::get(pool(), scenario_id);
}

records::ImportScenario LocalService::create_scenario(
    std::string name, std::vector<records::CreatePositionRequest> positions) const {
  return db::scenario_repository::create(pool(), name, positions);
}

records::ImportScenario LocalService::update_scenario(
    std::string scenario_id, std::string name,
    std::vector<records::CreatePositionRequest> positions, std::string expected_updated_at) const {
  return db::scenario_repository::update(pool(), scenario_id, name, positions, expected_updated_at);
}

void LocalService::delete_scenario(std::string scenario_id,
                                   std::optional<std::string> expected_updated_at) const {
  db::scenario_repository::remove(pool(), scenario_id, expected_updated_at);
}

// ---- Custom fields -------------------------------------------------------------------------

std::vector<records::CustomFieldDefinition> LocalService::list_custom_fields(
    std::string scope) const {
  return db::custom_field_repository::list_definitions(pool(), scope);
}

records::CustomFieldDefinition LocalService::create_custom_field(
    records::CreateCustomFieldRequest request) const {
  return db::custom_field_repository::create_definition(pool(), request.label, request.field_type,
                                                        request.scope, request.options);
}

records::CustomFieldDefinition LocalService::update_custom_field(
    records::UpdateCustomFieldRequest request) const {
  return db::custom_field_repository::update_definition(pool(), request.id, request.label,
                                                        request.options, request.display_order,
                                                        request.expected_version);
}

void LocalService::delete_custom_field(std::string field_id, std::int64_t expected_version) const {
  db::custom_field_repository::delete_definition(pool(), field_id, expected_version);
}

// ---- Time categories -----------------------------------------------------------------------

std::vector<records::TimeCategory> LocalService::get_time_categories() const {
  return db::time_repository::list_categories(pool());
}

records::TimeCategory LocalService::create_time_category(std::string name) const {
  return db::time_repository::create_category(pool(), name);
}

void LocalService::rename_time_category(std::string category_id, std::string name) const {
  db::time_repository::rename_category(pool(), category_id, name);
}

void LocalService::delete_time_category(std::string category_id) const {
  db::time_repository::delete_category(pool(), category_id);
}

void LocalService::set_time_category_nodes(std::string category_id,
                                           std::vector<std::string> node_ids) const {
  db::time_repository::set_category_nodes(pool(), category_id, node_ids);
}

records::TimeAssignResult LocalService::assign_patient_time(std::string patient_id,
                                                            std::string category_id,
                                                            bool reinitialize) const {
  return db::time_repository::renumber_patient(pool(), patient_id, category_id, reinitialize);
}

std::vector<records::DocumentTimeTag> LocalService::get_patient_time_tags(
    std::string patient_id) const {
  return db::time_repository::list_document_time_tags(pool(), patient_id);
}

// ---- Clinic configuration ------------------------------------------------------------------

records::ClinicConfig LocalService::get_clinic_config() const {
  records::ClinicConfig config;
  const auto offset = config::parse_clinic_utc_offset(
      config::get_config_value(pool(), config::kClinicUtcOffsetKey));
  config.utc_offset_minutes = offset.value_or(0);
  config.utc_offset_configured = offset.has_value();
  config.crop_ratio_presets = config::parse_crop_ratio_presets(
      config::get_config_value(pool(), config::kCropRatioPresetsKey));
  return config;
}

}  // namespace keldrin::service
