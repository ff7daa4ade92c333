// The interface's own bodies: what an implementation that keeps them answers, and that
// the three that hand a call on reach the same object's sibling with the same arguments.

#include "keldrin/core/service/clinic_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/operation_names.hpp"

namespace keldrin::service {
namespace {

// Overrides every operation that has no body of its own. Reaching any of them is
// recorded and fails, except the three that the bodies may hand a call to; those record
// their arguments and give the answer (or the error) the test set up.
class RecordingService final : public ClinicService {
 public:
  struct UploadStreamCall {
    std::string patient_id;
    std::vector<std::string> file_paths;
    std::optional<std::vector<std::string>> node_ids;
  };
  struct UploadScenarioCall {
    std::string patient_id;
    std::string scenario_id;
    std::vector<std::string> file_paths;
    std::uint64_t start_position = 0;
  };
  struct AuthenticateCall {
    std::optional<std::string> username;
    std::string password;
    std::optional<std::string> totp_code;
  };

  // Names of the overridden operations reached, in call order.
  mutable std::vector<std::string> calls;

  mutable std::optional<UploadStreamCall> upload_stream_call;
  records::ImportResult upload_stream_answer;
  std::optional<AppError> upload_stream_error;

  mutable std::optional<UploadScenarioCall> upload_scenario_call;
  records::ScenarioImportResult upload_scenario_answer;

  mutable std::optional<AuthenticateCall> authenticate_call;
  records::AuthOutcome authenticate_answer;
  std::optional<AppError> authenticate_error;

  records::ImportResult upload_document_stream(
      std::string patient_id, std::vector<std::string> file_paths,
      std::optional<std::vector<std::string>> node_ids) const override {
    calls.push_back("upload_document_stream");
    upload_stream_call =
        UploadStreamCall{std::move(patient_id), std::move(file_paths), std::move(node_ids)};
    if (upload_stream_error) throw *upload_stream_error;
    return upload_stream_answer;
  }

  records::ScenarioImportResult upload_scenario(std::string patient_id, std::string scenario_id,
                                                std::vector<std::string> file_paths,
                                                std::uint64_t start_position) const override {
    calls.push_back("upload_scenario");
    upload_scenario_call = UploadScenarioCall{std::move(patient_id), std::move(scenario_id),
                                              std::move(file_paths), start_position};
    return upload_scenario_answer;
  }

  records::AuthOutcome authenticate(std::optional<std::string> username, std::string password,
                                    std::optional<std::string> totp_code) const override {
    calls.push_back("authenticate");
    authenticate_call =
        AuthenticateCall{std::move(username), std::move(password), std::move(totp_code)};
    if (authenticate_error) throw *authenticate_error;
    return authenticate_answer;
  }

  records::Patient create_patient(records::CreatePatientRequest) const override {
    unexpected("create_patient");
  }
  records::Patient get_patient(std::string) const override { unexpected("get_patient"); }
  std::vector<records::Patient> list_patients() const override { unexpected("list_patients"); }
  records::Patient update_patient(records::UpdatePatientRequest) const override {
    unexpected("update_patient");
  }
  void delete_patient(std::string, std::optional<std::string>) const override {
    unexpected("delete_patient");
  }
  records::ImportResult upload(std::string, std::vector<records::PastedFile>,
                               std::optional<std::vector<std::string>>) const override {
    unexpected("upload");
  }
  std::vector<records::Document> list_documents(std::string) const override {
    unexpected("list_documents");
  }
  records::Document update_document(records::UpdateDocumentRequest) const override {
    unexpected("update_document");
  }
  void delete_document(std::string, std::string, std::optional<std::string>) const override {
    unexpected("delete_document");
  }
  bool transform_image(std::string, std::string, std::uint16_t, bool, bool) const override {
    unexpected("transform_image");
  }
  std::uint64_t transform_images(std::string, std::vector<std::string>, std::uint16_t, bool,
                                 bool) const override {
    unexpected("transform_images");
  }
  void crop_image(std::string, std::string, records::CropRegion,
                  std::optional<std::string>) const override {
    unexpected("crop_image");
  }
  std::vector<records::DocumentDerivation> list_document_derivations(std::string) const override {
    unexpected("list_document_derivations");
  }
  std::optional<records::DocumentAnnotations> get_document_annotations(std::string,
                                                                       std::string) const override {
    unexpected("get_document_annotations");
  }
  records::DocumentAnnotations save_document_annotations(
      std::string, std::string, std::string, std::optional<std::string>) const override {
    unexpected("save_document_annotations");
  }
  std::string export_annotated_image(std::string, std::string, std::string, records::Bytes,
                                     std::optional<std::vector<std::string>>) const override {
    unexpected("export_annotated_image");
  }
  records::AnnotationSettings get_annotation_settings() const override {
    unexpected("get_annotation_settings");
  }
  records::AnnotationObjectCollection get_annotation_objects() const override {
    unexpected("get_annotation_objects");
  }
  std::vector<records::ModelGroup> list_model_groups(std::string) const override {
    unexpected("list_model_groups");
  }
  records::ModelGroup save_model_group(records::SaveModelGroupParams) const override {
    unexpected("save_model_group");
  }
  void delete_model_group(std::string, std::string, std::optional<std::string>) const override {
    unexpected("delete_model_group");
  }
  std::vector<records::LibraryDocument> list_library_documents() const override {
    unexpected("list_library_documents");
  }
  records::ImportResult upload_library_stream(std::vector<std::string>) const override {
    unexpected("upload_library_stream");
  }
  records::LibraryDocument update_library_document(
      records::UpdateLibraryDocumentRequest) const override {
    unexpected("update_library_document");
  }
  void delete_library_document(std::string, std::optional<std::string>) const override {
    unexpected("delete_library_document");
  }
  std::vector<records::LibraryDocument> list_patient_library_documents(std::string) const override {
    unexpected("list_patient_library_documents");
  }
  void link_library_document(std::string, std::string) const override {
    unexpected("link_library_document");
  }
  void unlink_library_document(std::string, std::string) const override {
    unexpected("unlink_library_document");
  }
  records::Bytes read_library_file(std::string, std::string) const override {
    unexpected("read_library_file");
  }
  records::Versioned<std::string> get_library_taxonomy(std::string) const override {
    unexpected("get_library_taxonomy");
  }
  void set_library_taxonomy(std::string, std::vector<std::string>, std::int64_t) const override {
    unexpected("set_library_taxonomy");
  }
  std::vector<std::string> search_library_content(std::string) const override {
    unexpected("search_library_content");
  }
  std::string read_original(std::string, std::string) const override {
    unexpected("read_original");
  }
  records::Bytes read_document_file(std::string, std::string, std::string) const override {
    unexpected("read_document_file");
  }
  ModelStream open_model_stream(std::string, std::string) const override {
    unexpected("open_model_stream");
  }
  void finalize_streamed_import(std::string, std::vector<std::string>) const override {
    unexpected("finalize_streamed_import");
  }
  std::uint64_t export_original_to_file(std::string, std::string, std::string,
                                        std::string) const override {
    unexpected("export_original_to_file");
  }
  std::optional<records::ExternalCopy> prepare_external_copy(std::string,
                                                             std::string) const override {
    unexpected("prepare_external_copy");
  }
  std::optional<records::ExternalCopy> read_library_original(std::string) const override {
    unexpected("read_library_original");
  }
  records::PatientExportReport export_patient_package_to(std::string, std::string) const override {
    unexpected("export_patient_package_to");
  }
  records::PatientExportReport export_documents(std::string, std::vector<std::string>,
                                                std::string) const override {
    unexpected("export_documents");
  }
  std::vector<records::RelationType> list_relation_types() const override {
    unexpected("list_relation_types");
  }
  records::RelationType create_relation_type(records::CreateRelationTypeRequest) const override {
    unexpected("create_relation_type");
  }
  records::RelationType update_relation_type(records::UpdateRelationTypeRequest) const override {
    unexpected("update_relation_type");
  }
  void delete_relation_type(std::string) const override { unexpected("delete_relation_type"); }
  std::vector<records::PatientRelationView> list_patient_relations(std::string) const override {
    unexpected("list_patient_relations");
  }
  records::PatientRelation create_patient_relation(
      records::CreatePatientRelationRequest) const override {
    unexpected("create_patient_relation");
  }
  void delete_patient_relation(std::string) const override {
    unexpected("delete_patient_relation");
  }
  records::Tag create_tag(std::string, std::string) const override { unexpected("create_tag"); }
  std::vector<records::Tag> list_tags(std::string) const override { unexpected("list_tags"); }
  records::Versioned<records::Tag> get_document_tags(std::string) const override {
    unexpected("get_document_tags");
  }
  void assign_document_tags(std::string, std::vector<std::string>, std::int64_t) const override {
    unexpected("assign_document_tags");
  }
  records::Versioned<records::Tag> list_patient_tags(std::string) const override {
    unexpected("list_patient_tags");
  }
  void assign_patient_tags(std::string, std::vector<std::string>, std::int64_t) const override {
    unexpected("assign_patient_tags");
  }
  records::ClinicConfig get_clinic_config() const override { unexpected("get_clinic_config"); }
  records::DataVolumeSpace get_data_volume_space() const override {
    unexpected("get_data_volume_space");
  }
  std::vector<records::TaxNode> get_taxonomy_tree() const override {
    unexpected("get_taxonomy_tree");
  }
  records::TaxNode create_taxonomy_root(std::string, std::string) const override {
    unexpected("create_taxonomy_root");
  }
  records::TaxNode create_taxonomy_node(std::string, std::string, bool) const override {
    unexpected("create_taxonomy_node");
  }
  void rename_taxonomy_node(std::string, std::string, std::int64_t) const override {
    unexpected("rename_taxonomy_node");
  }
  void set_taxonomy_node_fdi(std::string, bool, std::int64_t) const override {
    unexpected("set_taxonomy_node_fdi");
  }
  void move_taxonomy_node(std::string, std::string, std::int64_t) const override {
    unexpected("move_taxonomy_node");
  }
  void reorder_taxonomy_nodes(std::string, std::vector<std::string>, std::int64_t) const override {
    unexpected("reorder_taxonomy_nodes");
  }
  void delete_taxonomy_node(std::string, std::int64_t) const override {
    unexpected("delete_taxonomy_node");
  }
  records::Versioned<records::NodeSelection> get_patient_taxonomy(std::string) const override {
    unexpected("get_patient_taxonomy");
  }
  void set_patient_taxonomy(std::string, std::vector<records::NodeSelection>,
                            std::int64_t) const override {
    unexpected("set_patient_taxonomy");
  }
  records::Versioned<std::string> get_document_taxonomy(std::string) const override {
    unexpected("get_document_taxonomy");
  }
  void set_document_taxonomy(std::string, std::vector<std::string>, std::int64_t) const override {
    unexpected("set_document_taxonomy");
  }
  std::vector<records::MilestoneOverride> list_milestone_overrides(std::string) const override {
    unexpected("list_milestone_overrides");
  }
  void set_milestone_override(std::string, std::string, std::string,
                              std::optional<std::string>) const override {
    unexpected("set_milestone_override");
  }
  void clear_milestone_override(std::string, std::string, std::string) const override {
    unexpected("clear_milestone_override");
  }
  std::vector<records::CustomFieldDefinition> list_custom_fields(std::string) const override {
    unexpected("list_custom_fields");
  }
  records::CustomFieldDefinition create_custom_field(
      records::CreateCustomFieldRequest) const override {
    unexpected("create_custom_field");
  }
  records::CustomFieldDefinition update_custom_field(
      records::UpdateCustomFieldRequest) const override {
    unexpected("update_custom_field");
  }
  void delete_custom_field(std::string, std::int64_t) const override {
    unexpected("delete_custom_field");
  }
  records::Versioned<records::CustomFieldValue> get_patient_custom_fields(
      std::string) const override {
    unexpected("get_patient_custom_fields");
  }
  void set_patient_custom_fields(std::string, std::vector<records::CustomFieldValue>,
                                 std::int64_t) const override {
    unexpected("set_patient_custom_fields");
  }
  void create_taxonomy_snapshot(std::optional<std::string>,
                                std::optional<std::string>) const override {
    unexpected("create_taxonomy_snapshot");
  }
  std::vector<records::SnapshotSummary> list_taxonomy_snapshots() const override {
    unexpected("list_taxonomy_snapshots");
  }
  void restore_taxonomy_snapshot(std::string) const override {
    unexpected("restore_taxonomy_snapshot");
  }
  std::vector<records::ImportScenario> list_scenarios() const override {
    unexpected("list_scenarios");
  }
  records::ImportScenario get_scenario(std::string) const override { unexpected("get_scenario"); }
  records::ImportScenario create_scenario(
      std::string, std::vector<records::CreatePositionRequest>) const override {
    unexpected("create_scenario");
  }
  records::ImportScenario update_scenario(std::string, std::string,
                                          std::vector<records::CreatePositionRequest>,
                                          std::string) const override {
    unexpected("update_scenario");
  }
  void delete_scenario(std::string, std::optional<std::string>) const override {
    unexpected("delete_scenario");
  }
  records::PatientSearchResponse search_patients(records::SearchRequest) const override {
    unexpected("search_patients");
  }
  records::DocumentSearchResponse search_documents(records::SearchRequest) const override {
    unexpected("search_documents");
  }
  records::AuditSearchResponse search_audit_log(records::AuditSearchRequest) const override {
    unexpected("search_audit_log");
  }
  std::string rename_username(std::string, std::string, std::string, std::string) const override {
    unexpected("rename_username");
  }
  std::vector<records::UserSummary> list_users() const override { unexpected("list_users"); }
  records::UserSummary create_user(std::string, std::string, std::string,
                                   records::SessionSettings) const override {
    unexpected("create_user");
  }
  records::SessionSettingsChange set_user_session_settings(std::string, records::SessionSettings,
                                                           std::string) const override {
    unexpected("set_user_session_settings");
  }
  records::SessionSettingsChange set_role_session_settings(std::string, records::SessionSettings,
                                                           std::string) const override {
    unexpected("set_role_session_settings");
  }
  records::GeneralSessionSettings get_general_session_settings() const override {
    unexpected("get_general_session_settings");
  }
  records::SessionSettingsChange set_general_session_settings(
      records::GeneralSessionSettings) const override {
    unexpected("set_general_session_settings");
  }
  void update_user_role(std::string, std::string, std::string) const override {
    unexpected("update_user_role");
  }
  void reset_user_password(std::string, std::string, std::string) const override {
    unexpected("reset_user_password");
  }
  void delete_user(std::string, std::optional<std::string>) const override {
    unexpected("delete_user");
  }
  std::vector<records::RoleRecord> list_roles() const override { unexpected("list_roles"); }
  records::RoleRecord create_role(std::string, std::string,
                                  std::vector<std::string>) const override {
    unexpected("create_role");
  }
  records::RoleRecord update_role(std::string, std::string, std::optional<std::string>,
                                  std::optional<std::vector<std::string>>,
                                  std::string) const override {
    unexpected("update_role");
  }
  void delete_role(std::string, std::string) const override { unexpected("delete_role"); }
  std::vector<std::string> get_session_permissions(std::string) const override {
    unexpected("get_session_permissions");
  }
  bool verify_password_for(std::optional<std::string>, std::string) const override {
    unexpected("verify_password_for");
  }
  records::MfaEnrollment mfa_begin_enrollment(std::string) const override {
    unexpected("mfa_begin_enrollment");
  }
  void mfa_confirm_enrollment(std::string, std::string) const override {
    unexpected("mfa_confirm_enrollment");
  }
  void mfa_disable(std::string) const override { unexpected("mfa_disable"); }
  std::vector<records::DocumentTemplate> list_templates() const override {
    unexpected("list_templates");
  }
  records::DocumentTemplate get_template(std::string) const override { unexpected("get_template"); }
  records::DocumentTemplate create_template(records::CreateTemplateRequest,
                                            std::string) const override {
    unexpected("create_template");
  }
  records::DocumentTemplate update_template(records::UpdateTemplateRequest,
                                            std::optional<std::string>) const override {
    unexpected("update_template");
  }
  void delete_template(std::string, std::int64_t) const override { unexpected("delete_template"); }
  records::Bytes get_template_file(std::string, std::int64_t) const override {
    unexpected("get_template_file");
  }
  std::vector<records::ResolvedImage> resolve_template_images(
      std::string, std::vector<records::ResolveSlot>) const override {
    unexpected("resolve_template_images");
  }
  records::Document save_generated_document(std::string, std::string, records::Bytes,
                                            std::vector<std::string>) const override {
    unexpected("save_generated_document");
  }
  records::ScreenshotTemplatesWithDigest get_screenshot_templates() const override {
    unexpected("get_screenshot_templates");
  }
  records::Bytes get_template_background(std::string) const override {
    unexpected("get_template_background");
  }
  records::ScreenshotTemplatesSaved set_screenshot_templates(
      records::ScreenshotTemplateCollection, std::optional<std::string>) const override {
    unexpected("set_screenshot_templates");
  }
  std::string save_template_edits(std::string) const override { unexpected("save_template_edits"); }
  records::DocumentTemplate get_template_edit_state(std::string, std::int64_t) const override {
    unexpected("get_template_edit_state");
  }
  void release_template_edit_copy(std::string) const override {
    unexpected("release_template_edit_copy");
  }
  void discard_template_edits(std::string) const override { unexpected("discard_template_edits"); }
  records::Bytes get_template_sync_status(std::string) const override {
    unexpected("get_template_sync_status");
  }
  std::vector<records::TemplateSyncEntry> read_staged_template_file(bool) const override {
    unexpected("read_staged_template_file");
  }
  records::DocumentTemplate update_template_file(records::CreateTemplateRequest,
                                                 records::Bytes) const override {
    unexpected("update_template_file");
  }
  records::DocumentTemplate upload_template_edit(records::UpdateTemplateRequest,
                                                 records::Bytes) const override {
    unexpected("upload_template_edit");
  }
  std::vector<records::AccessGroup> list_access_groups() const override {
    unexpected("list_access_groups");
  }
  records::AccessGroup create_access_group(std::string, std::optional<std::string>) const override {
    unexpected("create_access_group");
  }
  records::AccessGroup update_access_group(std::string, std::optional<std::string>,
                                           records::ClearableText, std::string) const override {
    unexpected("update_access_group");
  }
  void delete_access_group(std::string) const override { unexpected("delete_access_group"); }
  records::AccessGroup set_group_users(std::string, std::vector<std::string>) const override {
    unexpected("set_group_users");
  }
  std::vector<records::AccessGroup> set_patient_groups(std::string,
                                                       std::vector<std::string>) const override {
    unexpected("set_patient_groups");
  }
  std::vector<records::AccessGroup> list_patient_groups(std::string) const override {
    unexpected("list_patient_groups");
  }
  std::vector<records::AccessGroup> list_user_groups(std::string) const override {
    unexpected("list_user_groups");
  }
  std::optional<records::ExternalLink> resolve_external_link(std::string, std::string,
                                                             std::string) const override {
    unexpected("resolve_external_link");
  }
  std::vector<records::ExternalLink> list_external_links(std::string) const override {
    unexpected("list_external_links");
  }
  records::ExternalLink link_external_patient(std::string, std::string, std::string, std::string,
                                              std::optional<std::string>) const override {
    unexpected("link_external_patient");
  }
  std::string unlink_external_patient(std::string, std::string) const override {
    unexpected("unlink_external_patient");
  }
  records::BackupResult create_backup() const override { unexpected("create_backup"); }
  std::vector<records::BackupInfo> list_backups() const override { unexpected("list_backups"); }
  void restore_backup(std::string) const override { unexpected("restore_backup"); }
  records::CachedFileRead read_document_file_cached(std::string, std::string, std::string,
                                                    std::optional<std::string>) const override {
    unexpected("read_document_file_cached");
  }
  records::DocumentRange read_document_range(std::string, std::string, std::uint64_t,
                                             std::uint64_t) const override {
    unexpected("read_document_range");
  }
  records::Page<records::Patient> list_patients_page(records::PatientPageRequest) const override {
    unexpected("list_patients_page");
  }
  records::Page<records::Document> list_documents_page(
      std::string, std::optional<std::string>, std::optional<std::uint32_t>) const override {
    unexpected("list_documents_page");
  }
  records::Page<records::LibraryDocument> list_library_documents_page(
      std::optional<std::string>, std::optional<std::uint32_t>) const override {
    unexpected("list_library_documents_page");
  }
  records::Job get_job(std::string, records::JobCaller) const override { unexpected("get_job"); }
  std::vector<records::Job> list_my_jobs(records::JobCaller, bool) const override {
    unexpected("list_my_jobs");
  }
  records::Job cancel_job(std::string, records::JobCaller) const override {
    unexpected("cancel_job");
  }
  records::Job retry_job(std::string, records::JobCaller) const override {
    unexpected("retry_job");
  }

 private:
  [[noreturn]] void unexpected(const char* name) const {
    calls.push_back(name);
    throw AppError::io(std::string("unexpected call: ") + name);
  }
};

AppError call_expecting_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no AppError was thrown";
  return AppError::io("no error");
}

// The slots that the defaults are specified for, named by number: the order of the name
// table must put each operation at exactly that slot.
TEST(ClinicServiceOperations, NamesStandAtTheirSlotsAndAreUnique) {
  const std::vector<std::pair<std::size_t, std::string_view>> numbered = {
      {0, "create_patient"},
      {5, "record_patient_access"},
      {6, "list_recent_patient_access"},
      {8, "import_files_for_patient"},
      {16, "restore_original_image"},
      {17, "document_has_backup"},
      {39, "import_with_scenario"},
      {47, "export_patient_package"},
      {86, "get_time_categories"},
      {92, "get_patient_time_tags"},
      {111, "refresh_session_settings"},
      {121, "authenticate_remote"},
      {123, "logout"},
      {135, "generate_template_document"},
      {139, "import_screenshot_templates"},
      {140, "reclaim_unreferenced_backgrounds"},
      {147, "store_screenshot_background"},
      {148, "delete_screenshot_background"},
      {150, "create_template_from_data"},
      {154, "read_template_package"},
      {156, "report_document_export"},
      {172, "verify_backup"},
      {178, "import_staged_upload"},
      {180, "wake_job_runner"},
      {184, "retry_job"},
  };
  for (const auto& [slot, name] : numbered) {
    EXPECT_EQ(kClinicServiceOperations.at(slot), name) << "slot " << slot;
  }

  std::set<std::string_view> seen;
  for (const std::string_view name : kClinicServiceOperations) {
    EXPECT_TRUE(seen.insert(name).second) << "repeated name " << name;
    // The names are route and permission keys: lower-case snake_case only.
    ASSERT_FALSE(name.empty());
    for (const char c : name) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << "bad character in " << name;
    }
  }
}

TEST(ClinicServiceDefaults, UnavailableOperationsRefuseWithTheirMessageAndReachNothing) {
  struct Case {
    std::size_t slot;
    std::string_view name;
    std::function<void(const ClinicService&)> call;
    std::string message;
  };
  const std::string time_tags =
      "Time tags can only be managed on the clinic host, not over a networked client.";
  const std::string template_op = "This template operation is not available on this connection.";
  const std::string host_only = "This operation runs on the clinic's host only.";
  const std::vector<Case> cases = {
      {16, "restore_original_image",
       [](const ClinicService& s) { s.restore_original_image("p", "d"); },
       "Restoring an original image can only be done on the clinic host, not over a networked "
       "client."},
      {47, "export_patient_package", [](const ClinicService& s) { s.export_patient_package("p"); },
       "Building an in-memory patient export isn't available on a networked client \xe2\x80\x94 it "
       "streams to a "
       "file instead."},
      {86, "get_time_categories", [](const ClinicService& s) { s.get_time_categories(); },
       time_tags},
      {87, "create_time_category", [](const ClinicService& s) { s.create_time_category("Visits"); },
       time_tags},
      {88, "rename_time_category", [](const ClinicService& s) { s.rename_time_category("c", "n"); },
       time_tags},
      {89, "delete_time_category", [](const ClinicService& s) { s.delete_time_category("c"); },
       time_tags},
      {90, "set_time_category_nodes",
       [](const ClinicService& s) { s.set_time_category_nodes("c", {"n"}); }, time_tags},
      {91, "assign_patient_time",
       [](const ClinicService& s) { s.assign_patient_time("p", "c", true); }, time_tags},
      {92, "get_patient_time_tags", [](const ClinicService& s) { s.get_patient_time_tags("p"); },
       time_tags},
      {135, "generate_template_document",
       [](const ClinicService& s) {
         s.generate_template_document("p", "f.docx", {1, 2}, {"n"}, "d");
       },
       template_op},
      {139, "import_screenshot_templates",
       [](const ClinicService& s) {
         bool step_ran = false;
         s.import_screenshot_templates(
             {}, "digest", [&](const records::ScreenshotTemplatesSaved&) { step_ran = true; });
         EXPECT_FALSE(step_ran);
       },
       template_op},
      {147, "store_screenshot_background",
       [](const ClinicService& s) { s.store_screenshot_background("x.png", {1}); }, template_op},
      {150, "create_template_from_data",
       [](const ClinicService& s) { s.create_template_from_data({}, {1}, "t"); }, template_op},
      {151, "update_template_config", [](const ClinicService& s) { s.update_template_config({}); },
       template_op},
      {152, "update_template_slots", [](const ClinicService& s) { s.update_template_slots({}); },
       template_op},
      {153, "commit_template_edit", [](const ClinicService& s) { s.commit_template_edit("t"); },
       template_op},
      {154, "read_template_package",
       [](const ClinicService& s) { s.read_template_package("t", 3); }, template_op},
      {172, "verify_backup", [](const ClinicService& s) { s.verify_backup("/b.kdbk", "secret"); },
       "Backups can only be verified on the clinic's own machine, not over a networked client."},
      {178, "import_staged_upload",
       [](const ClinicService& s) {
         s.import_staged_upload("p", {records::StagedUploadItem{}}, {}, "u", "b", false);
       },
       host_only},
      {179, "import_upload_files",
       [](const ClinicService& s) {
         s.import_upload_files("p", {records::StagedUploadItem{}}, {}, "u", "b", false);
       },
       host_only},
      {180, "wake_job_runner", [](const ClinicService& s) { s.wake_job_runner({"j"}, 100); },
       host_only},
  };
  ASSERT_EQ(cases.size(), 21u);  // every default that refuses

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(kClinicServiceOperations.at(c.slot), c.name);
    RecordingService service;
    const AppError error = call_expecting_error([&] { c.call(service); });
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(service.calls.empty()) << "reached " << service.calls.front();
  }
}

TEST(ClinicServiceDefaults, NeutralOperationsSucceedWithoutReachingAnything) {
  RecordingService service;

  EXPECT_NO_THROW(service.record_patient_access("p", "u"));
  EXPECT_TRUE(service.list_recent_patient_access("u").empty());
  EXPECT_TRUE(service.list_recent_patient_access(std::nullopt).empty());
  EXPECT_FALSE(service.document_has_backup("p", "d"));
  EXPECT_FALSE(service.refresh_session_settings("u").has_value());
  const records::BackgroundReclaim reclaimed =
      service.reclaim_unreferenced_backgrounds(std::chrono::seconds(86400));
  EXPECT_EQ(reclaimed.found, 0u);
  EXPECT_EQ(reclaimed.removed, 0u);
  EXPECT_FALSE(service.delete_screenshot_background("0f8fad5b-d9cb-469f-a165-70867728950e.png"));
  EXPECT_NO_THROW(service.logout());
  EXPECT_NO_THROW(service.report_document_export("d", "drawing_svg"));

  EXPECT_TRUE(service.calls.empty()) << "reached " << service.calls.front();
}

TEST(ClinicServiceDefaults, ImportFilesForPatientIsUploadDocumentStreamWithTheSameArguments) {
  RecordingService service;
  service.upload_stream_answer.imported = 2;
  service.upload_stream_answer.document_ids = {"d1", "d2"};

  records::ImportOptions options;
  options.owner_user_id = "owner";
  options.batch_id = "batch";
  options.source_modification_times = {{"/in/a.jpg", 1700000000000}};
  options.skip_smart_tags = true;
  const records::ImportResult result = service.import_files_for_patient(
      "patient-1", {"/in/a.jpg", "/in/b.png"}, std::vector<std::string>{"node-1"}, options);

  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.document_ids, (std::vector<std::string>{"d1", "d2"}));
  ASSERT_EQ(service.calls, std::vector<std::string>{"upload_document_stream"});
  ASSERT_TRUE(service.upload_stream_call.has_value());
  EXPECT_EQ(service.upload_stream_call->patient_id, "patient-1");
  EXPECT_EQ(service.upload_stream_call->file_paths,
            (std::vector<std::string>{"/in/a.jpg", "/in/b.png"}));
  EXPECT_EQ(service.upload_stream_call->node_ids,
            std::optional(std::vector<std::string>{"node-1"}));

  // Absent node ids stay absent, and the callee's failure is the caller's failure.
  RecordingService failing;
  failing.upload_stream_error = AppError::not_found("Patient not found: patient-2");
  const AppError error = call_expecting_error([&] {
    failing.import_files_for_patient("patient-2", {"/in/c.pdf"}, std::nullopt,
                                     records::ImportOptions{});
  });
  EXPECT_EQ(error, AppError::not_found("Patient not found: patient-2"));
  ASSERT_TRUE(failing.upload_stream_call.has_value());
  EXPECT_FALSE(failing.upload_stream_call->node_ids.has_value());
}

TEST(ClinicServiceDefaults, ImportWithScenarioIsUploadScenarioWithTheFirstFourArguments) {
  RecordingService service;
  service.upload_scenario_answer.imported = 3;
  service.upload_scenario_answer.next_position = 7;

  const records::ScenarioImportResult result = service.import_with_scenario(
      "patient-1", "scenario-9", {"/in/1.jpg", "/in/2.jpg", "/in/3.jpg"}, 4, {{"/in/1.jpg", 1234}});

  EXPECT_EQ(result.imported, 3u);
  EXPECT_EQ(result.next_position, 7u);
  ASSERT_EQ(service.calls, std::vector<std::string>{"upload_scenario"});
  ASSERT_TRUE(service.upload_scenario_call.has_value());
  EXPECT_EQ(service.upload_scenario_call->patient_id, "patient-1");
  EXPECT_EQ(service.upload_scenario_call->scenario_id, "scenario-9");
  EXPECT_EQ(service.upload_scenario_call->file_paths,
            (std::vector<std::string>{"/in/1.jpg", "/in/2.jpg", "/in/3.jpg"}));
  EXPECT_EQ(service.upload_scenario_call->start_position, 4u);
}

TEST(ClinicServiceDefaults, AuthenticateRemoteDemandingEnrolmentRefusesWithoutSigningIn) {
  RecordingService service;
  const AppError error =
      call_expecting_error([&] { service.authenticate_remote("anna", "pw", "123456", true); });
  EXPECT_EQ(error.kind(), ErrorKind::AuthenticationError);
  EXPECT_EQ(error.message(),
            "MFA enrollment is required for remote access. Enroll on the clinic host first.");
  EXPECT_TRUE(service.calls.empty());
}

TEST(ClinicServiceDefaults, AuthenticateRemoteWithoutTheFlagIsAuthenticate) {
  RecordingService service;
  service.authenticate_answer.token = std::string(64, 'a');
  service.authenticate_answer.session = {"user-1", "anna", "dentist"};
  service.authenticate_answer.keep_session_on_close = true;

  const records::AuthOutcome outcome = service.authenticate_remote("anna", "pw", "123456", false);

  EXPECT_EQ(outcome.token, std::string(64, 'a'));
  EXPECT_EQ(outcome.session.user_id, "user-1");
  EXPECT_TRUE(outcome.keep_session_on_close);
  ASSERT_EQ(service.calls, std::vector<std::string>{"authenticate"});
  ASSERT_TRUE(service.authenticate_call.has_value());
  EXPECT_EQ(service.authenticate_call->username, std::optional<std::string>("anna"));
  EXPECT_EQ(service.authenticate_call->password, "pw");
  EXPECT_EQ(service.authenticate_call->totp_code, std::optional<std::string>("123456"));

  // Absent texts stay absent, and a refused sign-in is refused alike.
  RecordingService refusing;
  refusing.authenticate_error = AppError::mfa_required("Two-factor code required");
  const AppError error = call_expecting_error(
      [&] { refusing.authenticate_remote(std::nullopt, "pw", std::nullopt, false); });
  EXPECT_EQ(error, AppError::mfa_required("Two-factor code required"));
  ASSERT_TRUE(refusing.authenticate_call.has_value());
  EXPECT_FALSE(refusing.authenticate_call->username.has_value());
  EXPECT_FALSE(refusing.authenticate_call->totp_code.has_value());
}

}  // namespace
}  // namespace keldrin::service
