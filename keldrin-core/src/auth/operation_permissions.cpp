#include "keldrin/core/auth/operation_permissions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace keldrin::auth {
namespace {

using P = Permission;

// Every command and operation name that may run under role-based access control, with the
// permission it needs and its restriction class. Grouped by permission for review; the
// lookup order is computed below. Removing or re-classing a name changes who may run it.
constexpr OperationPermission kTable[] = {
    // create_patient (5)
    {"create_patient", P::CreatePatient, 0},
    {"link_external_patient", P::CreatePatient, 0},
    {"set_patient_custom_fields", P::CreatePatient, 0},
    {"unlink_external_patient", P::CreatePatient, 0},
    {"update_patient", P::CreatePatient, 0},
    // view_patient_list (13)
    {"get_clinic_config", P::ViewPatientList, 3},
    {"get_patient", P::ViewPatientList, 0},
    {"get_secondary_password_status", P::ViewPatientList, 3},
    {"list_external_links", P::ViewPatientList, 0},
    {"list_patient_groups", P::ViewPatientList, 0},
    {"list_patients", P::ViewPatientList, 2},
    {"list_patients_page", P::ViewPatientList, 2},
    {"list_recent_patient_access", P::ViewPatientList, 2},
    {"record_patient_access", P::ViewPatientList, 0},
    {"report_client_pin_change", P::ViewPatientList, 3},
    {"resolve_external_link", P::ViewPatientList, 2},
    {"save_ai_guide", P::ViewPatientList, 3},
    {"unlock_secondary_password", P::ViewPatientList, 3},
    // view_patient_file (48)
    {"begin_model_read", P::ViewPatientFile, 0},
    {"cancel_model_read", P::ViewPatientFile, 3},
    {"document_has_backup", P::ViewPatientFile, 0},
    {"export_annotation_object", P::ViewPatientFile, 3},
    {"export_annotation_svg", P::ViewPatientFile, 3},
    {"get_annotation_objects", P::ViewPatientFile, 3},
    {"get_annotation_settings", P::ViewPatientFile, 3},
    {"get_cephalo_link", P::ViewPatientFile, 4},
    {"get_cephalo_settings", P::ViewPatientFile, 3},
    {"get_cephalo_status", P::ViewPatientFile, 3},
    {"get_document_annotations", P::ViewPatientFile, 0},
    {"get_document_tags", P::ViewPatientFile, 1},
    {"get_document_taxonomy", P::ViewPatientFile, 1},
    {"get_library_taxonomy", P::ViewPatientFile, 3},
    {"get_patient_custom_fields", P::ViewPatientFile, 0},
    {"get_patient_taxonomy", P::ViewPatientFile, 0},
    {"get_patient_time_tags", P::ViewPatientFile, 0},
    {"get_scenario", P::ViewPatientFile, 3},
    {"get_screenshot_templates", P::ViewPatientFile, 3},
    {"get_taxonomy_tree", P::ViewPatientFile, 3},
    {"get_template", P::ViewPatientFile, 3},
    {"get_template_file", P::ViewPatientFile, 3},
    {"get_time_categories", P::ViewPatientFile, 3},
    {"list_custom_fields", P::ViewPatientFile, 3},
    {"list_document_derivations", P::ViewPatientFile, 0},
    {"list_documents", P::ViewPatientFile, 0},
    {"list_documents_page", P::ViewPatientFile, 0},
    {"list_external_tools", P::ViewPatientFile, 3},
    {"list_library_documents", P::ViewPatientFile, 3},
    {"list_library_documents_page", P::ViewPatientFile, 3},
    {"list_milestone_overrides", P::ViewPatientFile, 0},
    {"list_model_groups", P::ViewPatientFile, 0},
    {"list_patient_library_documents", P::ViewPatientFile, 0},
    {"list_patient_relations", P::ViewPatientFile, 0},
    {"list_patient_tags", P::ViewPatientFile, 0},
    {"list_relation_types", P::ViewPatientFile, 3},
    {"list_scenarios", P::ViewPatientFile, 3},
    {"list_tags", P::ViewPatientFile, 3},
    {"list_templates", P::ViewPatientFile, 3},
    {"open_document", P::ViewPatientFile, 0},
    {"open_library_document", P::ViewPatientFile, 3},
    {"read_annotation_tracing_image", P::ViewPatientFile, 4},
    {"read_document_bytes", P::ViewPatientFile, 0},
    {"read_library_document_bytes", P::ViewPatientFile, 3},
    {"read_model_chunk", P::ViewPatientFile, 3},
    {"resolve_document_for_open", P::ViewPatientFile, 0},
    {"resolve_template_images", P::ViewPatientFile, 0},
    {"search_library_content", P::ViewPatientFile, 3},
    // import_documents (23)
    {"cancel_job", P::ImportDocuments, 1},
    {"discard_inbox_files", P::ImportDocuments, 4},
    {"export_annotated_image", P::ImportDocuments, 0},
    {"finalize_streamed_import", P::ImportDocuments, 0},
    {"get_data_volume_space", P::ImportDocuments, 3},
    {"get_inbox_folder_settings", P::ImportDocuments, 3},
    {"get_job", P::ImportDocuments, 1},
    {"import_documents", P::ImportDocuments, 0},
    {"import_inbox_files", P::ImportDocuments, 4},
    {"import_with_scenario", P::ImportDocuments, 0},
    {"list_inbox_files", P::ImportDocuments, 4},
    {"list_my_jobs", P::ImportDocuments, 2},
    {"preview_import_size", P::ImportDocuments, 3},
    {"pull_cephalo_exports", P::ImportDocuments, 4},
    {"read_inbox_preview", P::ImportDocuments, 4},
    {"retry_job", P::ImportDocuments, 1},
    {"set_inbox_folder_settings", P::ImportDocuments, 3},
    {"upload", P::ImportDocuments, 0},
    {"upload_scenario", P::ImportDocuments, 0},
    {"upload_session", P::ImportDocuments, 1},
    {"upload_session_complete", P::ImportDocuments, 1},
    {"upload_session_create", P::ImportDocuments, 0},
    {"upload_stream", P::ImportDocuments, 0},
    // tag_documents (25)
    {"assign_document_tags", P::TagDocuments, 1},
    {"assign_patient_tags", P::TagDocuments, 0},
    {"assign_patient_time", P::TagDocuments, 0},
    {"clear_milestone_override", P::TagDocuments, 0},
    {"create_patient_relation", P::TagDocuments, 0},
    {"create_tag", P::TagDocuments, 3},
    {"crop_image", P::TagDocuments, 0},
    {"delete_patient_relation", P::TagDocuments, 1},
    {"link_library_document", P::TagDocuments, 0},
    {"open_template_preview", P::TagDocuments, 4},
    {"pdf_export_available", P::TagDocuments, 3},
    {"report_pdf_conversion", P::TagDocuments, 4},
    {"report_template_preview", P::TagDocuments, 4},
    {"restore_original_image", P::TagDocuments, 0},
    {"save_document_annotations", P::TagDocuments, 0},
    {"save_generated_document", P::TagDocuments, 0},
    {"save_model_group", P::TagDocuments, 0},
    {"set_document_taxonomy", P::TagDocuments, 1},
    {"set_library_taxonomy", P::TagDocuments, 3},
    {"set_milestone_override", P::TagDocuments, 0},
    {"set_patient_taxonomy", P::TagDocuments, 0},
    {"transform_image", P::TagDocuments, 0},
    {"transform_images", P::TagDocuments, 0},
    {"unlink_library_document", P::TagDocuments, 0},
    {"update_document", P::TagDocuments, 1},
    // search_view (2)
    {"search_documents", P::SearchView, 2},
    {"search_patients", P::SearchView, 2},
    // archive_delete (3)
    {"delete_document", P::ArchiveDelete, 0},
    {"delete_model_group", P::ArchiveDelete, 0},
    {"delete_patient", P::ArchiveDelete, 0},
    // manage_users (14)
    {"create_role", P::ManageUsers, 3},
    {"create_user", P::ManageUsers, 3},
    {"delete_role", P::ManageUsers, 3},
    {"delete_user", P::ManageUsers, 3},
    {"list_roles", P::ManageUsers, 3},
    {"list_users", P::ManageUsers, 3},
    {"mfa_begin_enrollment", P::ManageUsers, 3},
    {"mfa_confirm_enrollment", P::ManageUsers, 3},
    {"mfa_disable", P::ManageUsers, 3},
    {"reset_user_password", P::ManageUsers, 3},
    {"set_role_session_settings", P::ManageUsers, 3},
    {"set_user_session_settings", P::ManageUsers, 3},
    {"update_role", P::ManageUsers, 3},
    {"update_user_role", P::ManageUsers, 3},
    // manage_settings (104)
    {"acknowledge_online_update_prompt", P::ManageSettings, 3},
    {"acknowledge_provider_notice", P::ManageSettings, 3},
    {"add_firewall_rule", P::ManageSettings, 3},
    {"cancel_data_dir_move", P::ManageSettings, 4},
    {"clear_secondary_password", P::ManageSettings, 3},
    {"create_backup", P::ManageSettings, 4},
    {"create_custom_field", P::ManageSettings, 3},
    {"create_portable_backup", P::ManageSettings, 4},
    {"create_portable_backup_in_folder", P::ManageSettings, 4},
    {"create_relation_type", P::ManageSettings, 3},
    {"create_scenario", P::ManageSettings, 3},
    {"create_taxonomy_node", P::ManageSettings, 3},
    {"create_taxonomy_root", P::ManageSettings, 3},
    {"create_taxonomy_snapshot", P::ManageSettings, 3},
    {"create_template", P::ManageSettings, 3},
    {"create_time_category", P::ManageSettings, 3},
    {"delete_custom_field", P::ManageSettings, 3},
    {"delete_relation_type", P::ManageSettings, 3},
    {"delete_scenario", P::ManageSettings, 3},
    {"delete_taxonomy_node", P::ManageSettings, 3},
    {"delete_template", P::ManageSettings, 3},
    {"delete_time_category", P::ManageSettings, 3},
    {"enable_role_based_access", P::ManageSettings, 3},
    {"enroll_recovery_kit", P::ManageSettings, 4},
    {"export_all_data", P::ManageSettings, 4},
    {"export_audit_log", P::ManageSettings, 4},
    {"export_recovery_kit", P::ManageSettings, 4},
    {"export_templates_file", P::ManageSettings, 3},
    {"extract_portable_backup", P::ManageSettings, 4},
    {"get_access_control_switch_info", P::ManageSettings, 3},
    {"get_backup_schedule", P::ManageSettings, 4},
    {"get_backup_verification_status", P::ManageSettings, 4},
    {"get_browser_link_settings", P::ManageSettings, 3},
    {"get_extension_apps", P::ManageSettings, 3},
    {"get_external_tools", P::ManageSettings, 3},
    {"get_general_session_settings", P::ManageSettings, 3},
    {"get_inbox_settings", P::ManageSettings, 3},
    {"get_inbox_tool_tags", P::ManageSettings, 3},
    {"get_mcp_permissions", P::ManageSettings, 3},
    {"get_model_viewer_settings", P::ManageSettings, 3},
    {"get_online_update_config", P::ManageSettings, 3},
    {"import_annotation_object_file", P::ManageSettings, 3},
    {"import_svg_annotation_object", P::ManageSettings, 3},
    {"import_templates_file", P::ManageSettings, 3},
    {"list_backup_points", P::ManageSettings, 4},
    {"list_backups", P::ManageSettings, 4},
    {"list_taxonomy_snapshots", P::ManageSettings, 3},
    {"move_data_dir", P::ManageSettings, 4},
    {"move_taxonomy_node", P::ManageSettings, 3},
    {"open_browser_addon_folder", P::ManageSettings, 3},
    {"query_mcp_audit_log", P::ManageSettings, 4},
    {"read_metrics", P::ManageSettings, 3},
    {"rename_taxonomy_node", P::ManageSettings, 3},
    {"rename_time_category", P::ManageSettings, 3},
    {"reorder_taxonomy_nodes", P::ManageSettings, 3},
    {"report_template_export", P::ManageSettings, 3},
    {"reset_secondary_password_with_recovery", P::ManageSettings, 3},
    {"restore_backup", P::ManageSettings, 4},
    {"restore_portable_backup", P::ManageSettings, 4},
    {"restore_taxonomy_snapshot", P::ManageSettings, 3},
    {"retry_browser_link", P::ManageSettings, 3},
    {"retry_host_serving", P::ManageSettings, 3},
    {"rotate_encryption_keys", P::ManageSettings, 4},
    {"run_scheduled_backup_now", P::ManageSettings, 4},
    {"save_browser_link_settings", P::ManageSettings, 3},
    {"search_audit_log", P::ManageSettings, 4},
    {"secure_delete_export", P::ManageSettings, 4},
    {"set_ai_config", P::ManageSettings, 3},
    {"set_annotation_objects", P::ManageSettings, 3},
    {"set_annotation_settings", P::ManageSettings, 3},
    {"set_backup_mirror", P::ManageSettings, 4},
    {"set_backup_schedule", P::ManageSettings, 4},
    {"set_cephalo_root", P::ManageSettings, 3},
    {"set_cephalo_settings", P::ManageSettings, 3},
    {"set_clinic_utc_offset", P::ManageSettings, 3},
    {"set_crop_ratio_presets", P::ManageSettings, 3},
    {"set_extension_app", P::ManageSettings, 3},
    {"set_external_tools", P::ManageSettings, 3},
    {"set_general_session_settings", P::ManageSettings, 3},
    {"set_host_bind", P::ManageSettings, 3},
    {"set_host_require_mfa", P::ManageSettings, 3},
    {"set_host_role", P::ManageSettings, 3},
    {"set_inbox_settings", P::ManageSettings, 3},
    {"set_inbox_tool_tags", P::ManageSettings, 3},
    {"set_mcp_permission", P::ManageSettings, 3},
    {"set_model_viewer_settings", P::ManageSettings, 3},
    {"set_online_update_check", P::ManageSettings, 3},
    {"set_screenshot_templates", P::ManageSettings, 3},
    {"set_secondary_password", P::ManageSettings, 3},
    {"set_secondary_password_doors", P::ManageSettings, 3},
    {"set_session_policy", P::ManageSettings, 3},
    {"set_taxonomy_node_fdi", P::ManageSettings, 3},
    {"set_time_category_nodes", P::ManageSettings, 3},
    {"store_screenshot_background", P::ManageSettings, 3},
    {"take_restore_secondary_notice", P::ManageSettings, 3},
    {"unlink_cephalo_patient", P::ManageSettings, 4},
    {"update_custom_field", P::ManageSettings, 3},
    {"update_relation_type", P::ManageSettings, 3},
    {"update_scenario", P::ManageSettings, 3},
    {"update_template", P::ManageSettings, 3},
    {"validate_move_destination", P::ManageSettings, 4},
    {"verify_audit_chain", P::ManageSettings, 4},
    {"verify_password_for", P::ManageSettings, 3},
    {"verify_portable_backup", P::ManageSettings, 4},
    // use_ai (2)
    {"ai_chat_confirm", P::UseAi, 4},
    {"ai_chat_send", P::UseAi, 4},
    // apply_update (5)
    {"apply_online_update", P::ApplyUpdate, 3},
    {"apply_update_file", P::ApplyUpdate, 3},
    {"check_online_update", P::ApplyUpdate, 3},
    {"fetch_online_update", P::ApplyUpdate, 3},
    {"offer_update_file", P::ApplyUpdate, 3},
    // export_patient (14)
    {"export_document", P::ExportPatient, 0},
    {"export_document_drawing_svg", P::ExportPatient, 4},
    {"export_documents_delta", P::ExportPatient, 4},
    {"export_patient", P::ExportPatient, 0},
    {"export_patient_documents", P::ExportPatient, 0},
    {"export_patients_to_folder", P::ExportPatient, 4},
    {"export_selected_data", P::ExportPatient, 4},
    {"export_view_screenshot", P::ExportPatient, 4},
    {"launch_external_tool", P::ExportPatient, 0},
    {"open_cephalo_app", P::ExportPatient, 4},
    {"record_view_screenshot_copy", P::ExportPatient, 4},
    {"report_document_export", P::ExportPatient, 1},
    {"report_screenshot_export", P::ExportPatient, 4},
    {"sync_patient_to_cephalo", P::ExportPatient, 4},
    // import_patient (4)
    {"import_documents_delta", P::ImportPatient, 4},
    {"import_patient", P::ImportPatient, 4},
    {"inspect_delta_import", P::ImportPatient, 4},
    {"inspect_patient_import", P::ImportPatient, 4},
    // manage_library (5)
    {"delete_library_document", P::ManageLibrary, 3},
    {"import_library_documents", P::ManageLibrary, 3},
    {"update_library_document", P::ManageLibrary, 3},
    {"upload_library", P::ManageLibrary, 3},
    {"upload_library_stream", P::ManageLibrary, 3},
    // manage_access_groups (7)
    {"create_access_group", P::ManageAccessGroups, 3},
    {"delete_access_group", P::ManageAccessGroups, 3},
    {"list_access_groups", P::ManageAccessGroups, 3},
    {"list_user_groups", P::ManageAccessGroups, 3},
    {"set_group_users", P::ManageAccessGroups, 3},
    {"set_patient_groups", P::ManageAccessGroups, 0},
    {"update_access_group", P::ManageAccessGroups, 3},
};

constexpr std::string_view kExemptCommands[] = {
    "rename_username",           "take_browser_context",        "get_session_permissions",
    "choose_first_run_location", "get_first_run_location_info", "validate_first_run_destination",
};

constexpr std::size_t kListedCount = std::size(kTable);
static_assert(kListedCount == 274, "the name table lists 274 names");

// Every listed name is 6 to 38 bytes long, so any other length is unlisted at once.
constexpr std::size_t kShortestName = 6;
constexpr std::size_t kLongestName = 38;

constexpr bool by_length_then_bytes(const OperationPermission& a, const OperationPermission& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

constexpr std::array<OperationPermission, kListedCount> kByLength = [] {
  std::array<OperationPermission, kListedCount> sorted{};
  std::copy(std::begin(kTable), std::end(kTable), sorted.begin());
  std::sort(sorted.begin(), sorted.end(), by_length_then_bytes);
  return sorted;
}();

// kBucketStart[n] .. kBucketStart[n + 1] are the names of length n.
constexpr std::array<std::uint16_t, kLongestName + 2> kBucketStart = [] {
  std::array<std::uint16_t, kLongestName + 2> start{};
  std::size_t i = 0;
  for (std::size_t length = 0; length <= kLongestName + 1; ++length) {
    while (i < kListedCount && kByLength[i].name.size() < length) ++i;
    start[length] = static_cast<std::uint16_t>(i);
  }
  return start;
}();

constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kListedCount; ++i) {
    const auto& entry = kByLength[i];
    if (entry.name.size() < kShortestName || entry.name.size() > kLongestName) return false;
    if (entry.restriction_class >= kRestrictionUnlisted) return false;
    if (i > 0 && kByLength[i - 1].name == entry.name) return false;
    for (std::string_view exempt : kExemptCommands) {
      if (exempt == entry.name) return false;
    }
  }
  return true;
}
static_assert(table_is_sound(), "names are unique, 6 to 38 bytes, classes 0 to 4, none exempt");

template <class Word>
Word load(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Equal bytes for n >= 4, compared as whole words; the last word overlaps the one before it
// when n is not a multiple of the word size.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
    }
    return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
         load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
}

const OperationPermission* find_listed(std::string_view name) noexcept {
  const std::size_t n = name.size();
  if (n < kShortestName || n > kLongestName) return nullptr;
  for (std::size_t i = kBucketStart[n]; i < kBucketStart[n + 1]; ++i) {
    if (same_bytes(kByLength[i].name.data(), name.data(), n)) return &kByLength[i];
  }
  return nullptr;
}

}  // namespace

std::optional<Permission> required_permission(std::string_view name) noexcept {
  if (const auto* entry = find_listed(name)) return entry->permission;
  return std::nullopt;
}

std::uint8_t group_restriction_class(std::string_view name) noexcept {
  if (const auto* entry = find_listed(name)) return entry->restriction_class;
  return kRestrictionUnlisted;
}

bool is_command_auth_exempt(std::string_view name) noexcept {
  for (std::string_view exempt : kExemptCommands) {
    if (exempt.size() == name.size() && same_bytes(exempt.data(), name.data(), name.size()))
      return true;
  }
  return false;
}

std::span<const OperationPermission> listed_operations() noexcept { return kByLength; }

std::span<const std::string_view> auth_exempt_commands() noexcept { return kExemptCommands; }

}  // namespace keldrin::auth
