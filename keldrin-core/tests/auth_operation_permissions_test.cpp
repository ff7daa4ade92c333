#include "keldrin/core/auth/operation_permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "keldrin/core/service/operation_names.hpp"

namespace keldrin::auth {
namespace {

using P = Permission;

TEST(OperationPermissions, NamedCasesAnswerTheirPermissionAndClass) {
  struct Case {
    std::string_view name;
    std::optional<Permission> permission;
    std::uint8_t restriction_class;
  };
  const std::vector<Case> cases = {
      {"create_patient", P::CreatePatient, 0},
      {"search_patients", P::SearchView, 2},
      {"import_patient", P::ImportPatient, 4},
      {"get_clinic_config", P::ViewPatientList, 3},
      {"read_document_bytes", P::ViewPatientFile, 0},
      {"upload_session", P::ImportDocuments, 1},
      {"delete_model_group", P::ArchiveDelete, 0},
      {"create_role", P::ManageUsers, 3},
      {"verify_audit_chain", P::ManageSettings, 4},
      {"ai_chat_send", P::UseAi, 4},
      {"apply_update_file", P::ApplyUpdate, 3},
      {"launch_external_tool", P::ExportPatient, 0},
      {"upload_library_stream", P::ManageLibrary, 3},
      {"set_patient_groups", P::ManageAccessGroups, 0},
      {"list_access_groups", P::ManageAccessGroups, 3},
      {"cancel_job", P::ImportDocuments, 1},
      {"list_my_jobs", P::ImportDocuments, 2},
      // The shortest and the longest listed names.
      {"ai_chat_send", P::UseAi, 4},
      {"reset_secondary_password_with_recovery", P::ManageSettings, 3},
      // Near misses: letter case, surrounding blanks, one byte off, a prefix, a longer name.
      {"Create_patient", std::nullopt, 5},
      {"CREATE_PATIENT", std::nullopt, 5},
      {" create_patient", std::nullopt, 5},
      {"create_patient ", std::nullopt, 5},
      {"create_patienu", std::nullopt, 5},
      {"create_patien", std::nullopt, 5},
      {"reset_secondary_password_with_recoverz", std::nullopt, 5},
      {"reset_secondary_password_with_recovery_", std::nullopt, 5},
      {std::string_view("create\0patient", 14), std::nullopt, 5},
      // Names that are in none of the tables.
      {"", std::nullopt, 5},
      {"whoami", std::nullopt, 5},
      {"logout", std::nullopt, 5},
      {"rename_username", std::nullopt, 5},
      {"get_session_permissions", std::nullopt, 5},
      {"a", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(required_permission(c.name), c.permission);
    EXPECT_EQ(group_restriction_class(c.name), c.restriction_class);
  }
}

TEST(OperationPermissions, EveryListedNameIsFoundAndNoNeighbourIs) {
  const auto listed = listed_operations();
  ASSERT_EQ(listed.size(), 274u);
  std::set<std::string> names;
  for (const auto& entry : listed) names.emplace(entry.name);
  for (const auto& entry : listed) {
    const std::string name(entry.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(required_permission(name), entry.permission);
    EXPECT_EQ(group_restriction_class(name), entry.restriction_class);
    // Every byte position matters, whichever machine word it falls in.
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string changed = name;
      changed[i] = static_cast<char>(changed[i] ^ 0x20);
      if (names.count(changed) != 0) continue;
      EXPECT_EQ(required_permission(changed), std::nullopt) << changed;
      EXPECT_EQ(group_restriction_class(changed), kRestrictionUnlisted) << changed;
    }
  }
}

TEST(OperationPermissions, TablesHoldTheIntendedNumberOfNamesPerPermissionAndClass) {
  std::map<Permission, int> per_permission;
  std::map<int, int> per_class;
  for (const auto& entry : listed_operations()) {
    ++per_permission[entry.permission];
    ++per_class[entry.restriction_class];
  }
  const std::map<Permission, int> expected_permissions = {
      {P::CreatePatient, 5},      {P::ViewPatientList, 13},
      {P::ViewPatientFile, 48},   {P::ImportDocuments, 23},
      {P::TagDocuments, 25},      {P::SearchView, 2},
      {P::ArchiveDelete, 3},      {P::ManageUsers, 14},
      {P::ManageSettings, 104},   {P::UseAi, 2},
      {P::ApplyUpdate, 5},        {P::ExportPatient, 14},
      {P::ImportPatient, 4},      {P::ManageLibrary, 5},
      {P::ManageAccessGroups, 7},
  };
  EXPECT_EQ(per_permission,
            expected_permissions);  // comparison_view and view_all_patients gate no name
  const std::map<int, int> expected_classes = {{0, 58}, {1, 12}, {2, 7}, {3, 145}, {4, 52}};
  EXPECT_EQ(per_class, expected_classes);
}

TEST(OperationPermissions, ExemptCommandsAreExactlyTheSixAndListedNowhereElse) {
  const std::set<std::string_view> exempt = {
      "rename_username",           "take_browser_context",        "get_session_permissions",
      "choose_first_run_location", "get_first_run_location_info", "validate_first_run_destination"};
  for (std::string_view name : exempt) {
    EXPECT_TRUE(is_command_auth_exempt(name)) << name;
    EXPECT_EQ(required_permission(name), std::nullopt) << name;
    EXPECT_EQ(group_restriction_class(name), kRestrictionUnlisted) << name;
  }
  for (std::string_view name :
       {"whoami", "logout", "Rename_username", "rename_username ", "", "create_patient"}) {
    EXPECT_FALSE(is_command_auth_exempt(name)) << name;
  }
  EXPECT_EQ(auth_exempt_commands().size(), exempt.size());
}

// Each service operation either has an entry or is deliberately left out: a left-out name is
// refused under role-based control. A new operation must be placed on one side.
TEST(OperationPermissions, EveryServiceOperationIsMappedOrKnownToBeRefused) {
  const std::set<std::string_view> not_listed = {"upload_document_stream",
                                                 "import_files_for_patient",
                                                 "read_library_file",
                                                 "read_original",
                                                 "read_document_file",
                                                 "open_model_stream",
                                                 "export_original_to_file",
                                                 "prepare_external_copy",
                                                 "read_library_original",
                                                 "export_patient_package",
                                                 "export_patient_package_to",
                                                 "export_documents",
                                                 "rename_username",
                                                 "refresh_session_settings",
                                                 "get_session_permissions",
                                                 "authenticate",
                                                 "authenticate_remote",
                                                 "logout",
                                                 "generate_template_document",
                                                 "get_template_background",
                                                 "import_screenshot_templates",
                                                 "reclaim_unreferenced_backgrounds",
                                                 "save_template_edits",
                                                 "get_template_edit_state",
                                                 "release_template_edit_copy",
                                                 "discard_template_edits",
                                                 "get_template_sync_status",
                                                 "read_staged_template_file",
                                                 "delete_screenshot_background",
                                                 "update_template_file",
                                                 "create_template_from_data",
                                                 "update_template_config",
                                                 "update_template_slots",
                                                 "commit_template_edit",
                                                 "read_template_package",
                                                 "upload_template_edit",
                                                 "verify_backup",
                                                 "read_document_file_cached",
                                                 "read_document_range",
                                                 "import_staged_upload",
                                                 "import_upload_files",
                                                 "wake_job_runner"};
  for (std::string_view operation : service::kClinicServiceOperations) {
    EXPECT_EQ(required_permission(operation).has_value(), not_listed.count(operation) == 0)
        << operation;
  }
}

}  // namespace
}  // namespace keldrin::auth
