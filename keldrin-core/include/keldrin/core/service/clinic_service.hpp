#pragma once
// The service interface: one operation for each thing that can be done to a vault. The
// desktop commands, the host's routes and the background tasks call it without knowing
// whether the local vault, the access-group scope or a host over the network answers.
//
// Shape of every operation:
//  - it blocks its thread until it has the answer; callers that must not hold up an
//    event loop run it on a worker thread;
//  - it takes its arguments by value (callers move what they no longer need) and
//    returns its result by value;
//  - it reports failure by throwing keldrin::AppError and in no other way
//    (delete_screenshot_background alone has no failure answer);
//  - it is const: one object, held through std::shared_ptr<ClinicService>, serves every
//    caller at once. Implementations keep any state behind their own locks and are safe
//    to call from any number of threads concurrently.
//
// The declaration order below is the slot order of kClinicServiceOperations (see
// operation_names.hpp); implementations keep it. 32 operations have a body here, meant
// for implementations that cannot offer them (a networked client) or for which doing
// nothing is the answer; they never touch the network, the database or a file, except
// the three that hand the call to a sibling operation of the same object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/records/annotations.hpp"
#include "keldrin/core/records/audit.hpp"
#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/records/bytes.hpp"
#include "keldrin/core/records/clinic_config.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/external_links.hpp"
#include "keldrin/core/records/file_reads.hpp"
#include "keldrin/core/records/import.hpp"
#include "keldrin/core/records/jobs.hpp"
#include "keldrin/core/records/library.hpp"
#include "keldrin/core/records/page.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/scenarios.hpp"
#include "keldrin/core/records/screenshot_templates.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/records/templates.hpp"
#include "keldrin/core/records/transfer.hpp"
#include "keldrin/core/records/versioned.hpp"
#include "keldrin/core/service/model_stream.hpp"

namespace keldrin::service {

// The answer of open_model_stream: the reading end of the model's chunks and the model's
// plaintext length.
struct ModelStream {
  ModelChunkReceiver chunks;
  std::uint64_t length = 0;
};

// Run by import_screenshot_templates after every check and just before the new
// collection is stored; throwing AppError cancels the save.
using ScreenshotImportStep = std::function<void(const records::ScreenshotTemplatesSaved&)>;

// Texts of the bodies below that refuse an operation. Callers and tests compare them.
inline constexpr const char* kRestoreOriginalHostOnlyMessage =
    "Restoring an original image can only be done on the clinic host, not over a networked client.";
inline constexpr const char* kInMemoryExportUnavailableMessage =
    "Building an in-memory patient export isn't available on a networked client \u2014 it streams "
    "to a "
    "file instead.";
inline constexpr const char* kTimeTagsHostOnlyMessage =
    "Time tags can only be managed on the clinic host, not over a networked client.";
inline constexpr const char* kRemoteMfaEnrollmentRequiredMessage =
    "MFA enrollment is required for remote access. Enroll on the clinic host first.";
inline constexpr const char* kTemplateOperationUnavailableMessage =
    "This template operation is not available on this connection.";
inline constexpr const char* kVerifyBackupHostOnlyMessage =
    "Backups can only be verified on the clinic's own machine, not over a networked client.";
inline constexpr const char* kHostOnlyOperationMessage =
    "This operation runs on the clinic's host only.";

class ClinicService {
 public:
  virtual ~ClinicService();

  ClinicService(const ClinicService&) = delete;
  ClinicService& operator=(const ClinicService&) = delete;

  // --- Slots 0-6: patients --------------------------------------------------------------
  virtual records::Patient create_patient(records::CreatePatientRequest request) const = 0;
  virtual records::Patient get_patient(std::string patient_id) const = 0;
  virtual std::vector<records::Patient> list_patients() const = 0;
  virtual records::Patient update_patient(records::UpdatePatientRequest request) const = 0;
  virtual void delete_patient(std::string patient_id,
                              std::optional<std::string> expected_updated_at) const = 0;
  // Default: records nothing.
  virtual void record_patient_access(std::string patient_id,
                                     std::optional<std::string> user_id) const;
  // Default: an empty list.
  virtual std::vector<records::RecentPatientAccess> list_recent_patient_access(
      std::optional<std::string> user_id) const;

  // --- Slots 7-18: document uploads, records and image edits -----------------------------
  virtual records::ImportResult upload_document_stream(
      std::string patient_id, std::vector<std::string> file_paths,
      std::optional<std::vector<std::string>> node_ids) const = 0;
  // Default: upload_document_stream with the first three arguments; the options are unused.
  virtual records::ImportResult import_files_for_patient(
      std::string patient_id, std::vector<std::string> file_paths,
      std::optional<std::vector<std::string>> node_ids, records::ImportOptions options) const;
  virtual records::ImportResult upload(std::string patient_id,
                                       std::vector<records::PastedFile> files,
                                       std::optional<std::vector<std::string>> node_ids) const = 0;
  virtual std::vector<records::Document> list_documents(std::string patient_id) const = 0;
  virtual records::Document update_document(records::UpdateDocumentRequest request) const = 0;
  virtual void delete_document(std::string document_id, std::string patient_id,
                               std::optional<std::string> expected_updated_at) const = 0;
  // True when the picture changed, false when there was nothing to do.
  virtual bool transform_image(std::string patient_id, std::string document_id,
                               std::uint16_t rotation, bool flip_horizontal,
                               bool flip_vertical) const = 0;
  // The number of pictures changed.
  virtual std::uint64_t transform_images(std::string patient_id,
                                         std::vector<std::string> document_ids,
                                         std::uint16_t rotation, bool flip_horizontal,
                                         bool flip_vertical) const = 0;
  virtual void crop_image(std::string patient_id, std::string document_id, records::CropRegion crop,
                          std::optional<std::string> expected_updated_at) const = 0;
  // Default: ValidationError kRestoreOriginalHostOnlyMessage.
  virtual void restore_original_image(std::string patient_id, std::string document_id) const;
  // Default: false.
  virtual bool document_has_backup(std::string patient_id, std::string document_id) const;
  virtual std::vector<records::DocumentDerivation> list_document_derivations(
      std::string patient_id) const = 0;

  // --- Slots 19-26: drawing layers and model groups --------------------------------------
  // Absent when the document has no drawing layer.
  virtual std::optional<records::DocumentAnnotations> get_document_annotations(
      std::string patient_id, std::string document_id) const = 0;
  virtual records::DocumentAnnotations save_document_annotations(
      std::string patient_id, std::string document_id, std::string payload,
      std::optional<std::string> expected_updated_at) const = 0;
  // The new document's id.
  virtual std::string export_annotated_image(
      std::string patient_id, std::string source_document_id, std::string file_name,
      records::Bytes picture, std::optional<std::vector<std::string>> node_ids) const = 0;
  virtual records::AnnotationSettings get_annotation_settings() const = 0;
  virtual records::AnnotationObjectCollection get_annotation_objects() const = 0;
  virtual std::vector<records::ModelGroup> list_model_groups(std::string patient_id) const = 0;
  virtual records::ModelGroup save_model_group(records::SaveModelGroupParams params) const = 0;
  virtual void delete_model_group(std::string patient_id, std::string group_id,
                                  std::optional<std::string> expected_updated_at) const = 0;

  // --- Slots 27-37: library --------------------------------------------------------------
  virtual std::vector<records::LibraryDocument> list_library_documents() const = 0;
  virtual records::ImportResult upload_library_stream(
      std::vector<std::string> file_paths) const = 0;
  virtual records::LibraryDocument update_library_document(
      records::UpdateLibraryDocumentRequest request) const = 0;
  virtual void delete_library_document(std::string library_document_id,
                                       std::optional<std::string> expected_updated_at) const = 0;
  virtual std::vector<records::LibraryDocument> list_patient_library_documents(
      std::string patient_id) const = 0;
  virtual void link_library_document(std::string library_document_id,
                                     std::string patient_id) const = 0;
  virtual void unlink_library_document(std::string library_document_id,
                                       std::string patient_id) const = 0;
  virtual records::Bytes read_library_file(std::string kind, std::string stored_filename) const = 0;
  virtual records::Versioned<std::string> get_library_taxonomy(
      std::string library_document_id) const = 0;
  virtual void set_library_taxonomy(std::string library_document_id,
                                    std::vector<std::string> node_ids,
                                    std::int64_t expected_version) const = 0;
  // Ids of the library documents whose text contains the query.
  virtual std::vector<std::string> search_library_content(std::string query) const = 0;

  // --- Slots 38-39: scenario imports -----------------------------------------------------
  virtual records::ScenarioImportResult upload_scenario(std::string patient_id,
                                                        std::string scenario_id,
                                                        std::vector<std::string> file_paths,
                                                        std::uint64_t start_position) const = 0;
  // Default: upload_scenario with the first four arguments; the times are unused.
  virtual records::ScenarioImportResult import_with_scenario(
      std::string patient_id, std::string scenario_id, std::vector<std::string> file_paths,
      std::uint64_t start_position,
      std::map<std::string, std::int64_t> modification_times_ms) const;

  // --- Slots 40-49: file reads and exports -----------------------------------------------
  // The path of a readable copy of the stored original.
  virtual std::string read_original(std::string patient_id, std::string stored_filename) const = 0;
  virtual records::Bytes read_document_file(std::string patient_id, std::string kind,
                                            std::string stored_filename) const = 0;
  virtual ModelStream open_model_stream(std::string patient_id, std::string document_id) const = 0;
  virtual void finalize_streamed_import(std::string patient_id,
                                        std::vector<std::string> document_ids) const = 0;
  // The number of plaintext bytes written.
  virtual std::uint64_t export_original_to_file(std::string patient_id, std::string kind,
                                                std::string stored_filename,
                                                std::string destination) const = 0;
  // Absent when no copy was made (the stored file can be read whole instead).
  virtual std::optional<records::ExternalCopy> prepare_external_copy(
      std::string patient_id, std::string stored_filename) const = 0;
  virtual std::optional<records::ExternalCopy> read_library_original(
      std::string stored_filename) const = 0;
  // Default: ValidationError kInMemoryExportUnavailableMessage.
  virtual records::Bytes export_patient_package(std::string patient_id) const;
  virtual records::PatientExportReport export_patient_package_to(std::string patient_id,
                                                                 std::string destination) const = 0;
  virtual records::PatientExportReport export_documents(std::string patient_id,
                                                        std::vector<std::string> document_ids,
                                                        std::string destination) const = 0;

  // --- Slots 50-56: relation types and patient relations ---------------------------------
  virtual std::vector<records::RelationType> list_relation_types() const = 0;
  virtual records::RelationType create_relation_type(
      records::CreateRelationTypeRequest request) const = 0;
  virtual records::RelationType update_relation_type(
      records::UpdateRelationTypeRequest request) const = 0;
  virtual void delete_relation_type(std::string relation_type_id) const = 0;
  virtual std::vector<records::PatientRelationView> list_patient_relations(
      std::string patient_id) const = 0;
  virtual records::PatientRelation create_patient_relation(
      records::CreatePatientRelationRequest request) const = 0;
  virtual void delete_patient_relation(std::string relation_id) const = 0;

  // --- Slots 57-62: tags -----------------------------------------------------------------
  virtual records::Tag create_tag(std::string name, std::string tag_type) const = 0;
  virtual std::vector<records::Tag> list_tags(std::string tag_type) const = 0;
  virtual records::Versioned<records::Tag> get_document_tags(std::string document_id) const = 0;
  virtual void assign_document_tags(std::string document_id, std::vector<std::string> tag_ids,
                                    std::int64_t expected_version) const = 0;
  virtual records::Versioned<records::Tag> list_patient_tags(std::string patient_id) const = 0;
  virtual void assign_patient_tags(std::string patient_id, std::vector<std::string> tag_ids,
                                   std::int64_t expected_version) const = 0;

  // --- Slots 63-64: clinic configuration -------------------------------------------------
  virtual records::ClinicConfig get_clinic_config() const = 0;
  virtual records::DataVolumeSpace get_data_volume_space() const = 0;

  // --- Slots 65-76: taxonomy -------------------------------------------------------------
  // The roots, each with its subtree.
  virtual std::vector<records::TaxNode> get_taxonomy_tree() const = 0;
  virtual records::TaxNode create_taxonomy_root(std::string name, std::string scope) const = 0;
  virtual records::TaxNode create_taxonomy_node(std::string parent_id, std::string name,
                                                bool fdi_enabled) const = 0;
  virtual void rename_taxonomy_node(std::string node_id, std::string new_name,
                                    std::int64_t expected_version) const = 0;
  virtual void set_taxonomy_node_fdi(std::string node_id, bool enabled,
                                     std::int64_t expected_version) const = 0;
  virtual void move_taxonomy_node(std::string node_id, std::string new_parent_id,
                                  std::int64_t expected_version) const = 0;
  // `expected_version` is the parent's.
  virtual void reorder_taxonomy_nodes(std::string parent_id, std::vector<std::string> ordered_ids,
                                      std::int64_t expected_version) const = 0;
  virtual void delete_taxonomy_node(std::string node_id, std::int64_t expected_version) const = 0;
  virtual records::Versioned<records::NodeSelection> get_patient_taxonomy(
      std::string patient_id) const = 0;
  virtual void set_patient_taxonomy(std::string patient_id,
                                    std::vector<records::NodeSelection> selections,
                                    std::int64_t expected_version) const = 0;
  virtual records::Versioned<std::string> get_document_taxonomy(std::string document_id) const = 0;
  virtual void set_document_taxonomy(std::string document_id, std::vector<std::string> node_ids,
                                     std::int64_t expected_version) const = 0;

  // --- Slots 77-79: milestone overrides --------------------------------------------------
  virtual std::vector<records::MilestoneOverride> list_milestone_overrides(
      std::string patient_id) const = 0;
  virtual void set_milestone_override(std::string patient_id, std::string node_id, std::string role,
                                      std::optional<std::string> document_id) const = 0;
  virtual void clear_milestone_override(std::string patient_id, std::string node_id,
                                        std::string role) const = 0;

  // --- Slots 80-85: custom fields --------------------------------------------------------
  virtual std::vector<records::CustomFieldDefinition> list_custom_fields(
      std::string scope) const = 0;
  virtual records::CustomFieldDefinition create_custom_field(
      records::CreateCustomFieldRequest request) const = 0;
  virtual records::CustomFieldDefinition update_custom_field(
      records::UpdateCustomFieldRequest request) const = 0;
  virtual void delete_custom_field(std::string field_id, std::int64_t expected_version) const = 0;
  virtual records::Versioned<records::CustomFieldValue> get_patient_custom_fields(
      std::string patient_id) const = 0;
  virtual void set_patient_custom_fields(std::string patient_id,
                                         std::vector<records::CustomFieldValue> values,
                                         std::int64_t expected_version) const = 0;

  // --- Slots 86-92: time categories and time tags ----------------------------------------
  // Default for all seven: ValidationError kTimeTagsHostOnlyMessage.
  virtual std::vector<records::TimeCategory> get_time_categories() const;
  virtual records::TimeCategory create_time_category(std::string name) const;
  virtual void rename_time_category(std::string category_id, std::string name) const;
  virtual void delete_time_category(std::string category_id) const;
  virtual void set_time_category_nodes(std::string category_id,
                                       std::vector<std::string> node_ids) const;
  virtual records::TimeAssignResult assign_patient_time(std::string patient_id,
                                                        std::string category_id,
                                                        bool reinitialize) const;
  virtual std::vector<records::DocumentTimeTag> get_patient_time_tags(std::string patient_id) const;

  // --- Slots 93-95: taxonomy snapshots ---------------------------------------------------
  virtual void create_taxonomy_snapshot(std::optional<std::string> label,
                                        std::optional<std::string> created_by) const = 0;
  virtual std::vector<records::SnapshotSummary> list_taxonomy_snapshots() const = 0;
  virtual void restore_taxonomy_snapshot(std::string snapshot_id) const = 0;

  // --- Slots 96-100: import scenarios ----------------------------------------------------
  virtual std::vector<records::ImportScenario> list_scenarios() const = 0;
  virtual records::ImportScenario get_scenario(std::string scenario_id) const = 0;
  virtual records::ImportScenario create_scenario(
      std::string name, std::vector<records::CreatePositionRequest> positions) const = 0;
  virtual records::ImportScenario update_scenario(
      std::string scenario_id, std::string name,
      std::vector<records::CreatePositionRequest> positions,
      std::string expected_updated_at) const = 0;
  virtual void delete_scenario(std::string scenario_id,
                               std::optional<std::string> expected_updated_at) const = 0;

  // --- Slots 101-103: search -------------------------------------------------------------
  virtual records::PatientSearchResponse search_patients(records::SearchRequest request) const = 0;
  virtual records::DocumentSearchResponse search_documents(
      records::SearchRequest request) const = 0;
  virtual records::AuditSearchResponse search_audit_log(
      records::AuditSearchRequest request) const = 0;

  // --- Slots 104-119: accounts, session settings and roles -------------------------------
  // The `password` is checked by the callers against the acting account; the stored new
  // name is answered.
  virtual std::string rename_username(std::string user_id, std::string expected_username,
                                      std::string username, std::string password) const = 0;
  virtual std::vector<records::UserSummary> list_users() const = 0;
  virtual records::UserSummary create_user(std::string username, std::string password,
                                           std::string role,
                                           records::SessionSettings session_settings) const = 0;
  virtual records::SessionSettingsChange set_user_session_settings(
      std::string user_id, records::SessionSettings settings,
      std::string expected_updated_at) const = 0;
  virtual records::SessionSettingsChange set_role_session_settings(
      std::string role_id, records::SessionSettings settings,
      std::string expected_updated_at) const = 0;
  virtual records::GeneralSessionSettings get_general_session_settings() const = 0;
  virtual records::SessionSettingsChange set_general_session_settings(
      records::GeneralSessionSettings settings) const = 0;
  // The account's effective settings; absent for an unknown account. Default: absent.
  virtual std::optional<records::EffectiveSessionSettings> refresh_session_settings(
      std::string user_id) const;
  virtual void update_user_role(std::string user_id, std::string role,
                                std::string expected_updated_at) const = 0;
  virtual void reset_user_password(std::string user_id, std::string new_password,
                                   std::string expected_updated_at) const = 0;
  virtual void delete_user(std::string user_id,
                           std::optional<std::string> expected_updated_at) const = 0;
  virtual std::vector<records::RoleRecord> list_roles() const = 0;
  // The three role writers take the role of the session they act for first; it decides
  // which permissions may be granted, and it is not a wire field.
  virtual records::RoleRecord create_role(std::string acting_role_id, std::string name,
                                          std::vector<std::string> permissions) const = 0;
  virtual records::RoleRecord update_role(std::string acting_role_id, std::string role_id,
                                          std::optional<std::string> name,
                                          std::optional<std::vector<std::string>> permissions,
                                          std::string expected_updated_at) const = 0;
  virtual void delete_role(std::string acting_role_id, std::string role_id) const = 0;
  virtual std::vector<std::string> get_session_permissions(std::string role_id) const = 0;

  // --- Slots 120-126: sign-in, sign-out and two-factor enrolment -------------------------
  virtual records::AuthOutcome authenticate(std::optional<std::string> username,
                                            std::string password,
                                            std::optional<std::string> totp_code) const = 0;
  // Signs in like authenticate; `require_mfa_enrollment` demands two-factor enrolment for
  // remote access. Default: AuthenticationError kRemoteMfaEnrollmentRequiredMessage when
  // the flag is set, otherwise authenticate with the same three texts.
  virtual records::AuthOutcome authenticate_remote(std::optional<std::string> username,
                                                   std::string password,
                                                   std::optional<std::string> totp_code,
                                                   bool require_mfa_enrollment) const;
  virtual bool verify_password_for(std::optional<std::string> username,
                                   std::string password) const = 0;
  // Default: does nothing.
  virtual void logout() const;
  virtual records::MfaEnrollment mfa_begin_enrollment(std::string user_id) const = 0;
  virtual void mfa_confirm_enrollment(std::string user_id, std::string code) const = 0;
  virtual void mfa_disable(std::string user_id) const = 0;

  // --- Slots 127-135: templates and generated documents ----------------------------------
  virtual std::vector<records::DocumentTemplate> list_templates() const = 0;
  virtual records::DocumentTemplate get_template(std::string template_id) const = 0;
  virtual records::DocumentTemplate create_template(records::CreateTemplateRequest request,
                                                    std::string source_path) const = 0;
  virtual records::DocumentTemplate update_template(
      records::UpdateTemplateRequest request, std::optional<std::string> source_path) const = 0;
  virtual void delete_template(std::string template_id, std::int64_t expected_version) const = 0;
  // The plain bytes of the template's stored file at that version.
  virtual records::Bytes get_template_file(std::string template_id, std::int64_t version) const = 0;
  // One answer per slot, in the order of the request.
  virtual std::vector<records::ResolvedImage> resolve_template_images(
      std::string patient_id, std::vector<records::ResolveSlot> slots) const = 0;
  virtual records::Document save_generated_document(std::string patient_id, std::string file_name,
                                                    records::Bytes content,
                                                    std::vector<std::string> node_ids) const = 0;
  // Stores a finished generated document under the id the caller chose.
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual records::Document generate_template_document(std::string patient_id,
                                                       std::string file_name,
                                                       records::Bytes content,
                                                       std::vector<std::string> node_ids,
                                                       std::string document_id) const;

  // --- Slots 136-140: screenshot layouts and their background pictures -------------------
  virtual records::ScreenshotTemplatesWithDigest get_screenshot_templates() const = 0;
  virtual records::Bytes get_template_background(std::string file_name) const = 0;
  virtual records::ScreenshotTemplatesSaved set_screenshot_templates(
      records::ScreenshotTemplateCollection collection,
      std::optional<std::string> expected_digest) const = 0;
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual records::ScreenshotTemplatesSaved import_screenshot_templates(
      records::ScreenshotTemplateCollection collection, std::optional<std::string> expected_digest,
      ScreenshotImportStep step) const;
  // Removes background pictures that no layout refers to and that are at least
  // `min_age` old. Default: both counts zero.
  virtual records::BackgroundReclaim reclaim_unreferenced_backgrounds(
      std::chrono::nanoseconds min_age) const;

  // --- Slots 141-146: Word-edit copies of templates --------------------------------------
  // Stages the template's current file for editing; answers the working copy's path.
  virtual std::string save_template_edits(std::string template_id) const = 0;
  // Sends the edited working copy as the template's next version.
  virtual records::DocumentTemplate get_template_edit_state(
      std::string template_id, std::int64_t expected_version) const = 0;
  virtual void release_template_edit_copy(std::string template_id) const = 0;
  // Deletes nothing; refuses while there is a session that would need deleting.
  virtual void discard_template_edits(std::string template_id) const = 0;
  // The staged working copy's bytes, checked against the template's current version.
  virtual records::Bytes get_template_sync_status(std::string template_id) const = 0;
  // The sync pass over every edit session; `send` lets it upload changed copies.
  virtual std::vector<records::TemplateSyncEntry> read_staged_template_file(bool send) const = 0;

  // --- Slots 147-156: template files and export reports ----------------------------------
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual void store_screenshot_background(std::string file_name, records::Bytes content) const;
  // Whether a picture was removed; every failure answers false. Default: false.
  virtual bool delete_screenshot_background(std::string file_name) const noexcept;
  // Creates a new template from the given bytes.
  virtual records::DocumentTemplate update_template_file(records::CreateTemplateRequest request,
                                                         records::Bytes content) const = 0;
  // Creates a template under the id the caller chose.
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual records::DocumentTemplate create_template_from_data(
      records::CreateTemplateRequest request, records::Bytes content,
      std::string template_id) const;
  // Checks a new template's definition; stores nothing.
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual void update_template_config(records::CreateTemplateRequest request) const;
  // Checks a changed template's definition; stores nothing.
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual void update_template_slots(records::UpdateTemplateRequest request) const;
  // Refuses while a live Word-edit of the same template is open on this workstation.
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual void commit_template_edit(std::string template_id) const;
  // The SHA-256 of the stored file, absent when the file is missing.
  // Default: ValidationError kTemplateOperationUnavailableMessage.
  virtual std::optional<std::string> read_template_package(std::string template_id,
                                                           std::int64_t expected_version) const;
  virtual records::DocumentTemplate upload_template_edit(records::UpdateTemplateRequest request,
                                                         records::Bytes content) const = 0;
  // Default: records nothing.
  virtual void report_document_export(std::string document_id, std::string kind) const;

  // --- Slots 157-164: access groups ------------------------------------------------------
  virtual std::vector<records::AccessGroup> list_access_groups() const = 0;
  virtual records::AccessGroup create_access_group(
      std::string name, std::optional<std::string> description) const = 0;
  // `description`: absent keeps it, an engaged empty value clears it, a text sets it.
  virtual records::AccessGroup update_access_group(std::string group_id,
                                                   std::optional<std::string> name,
                                                   records::ClearableText description,
                                                   std::string expected_updated_at) const = 0;
  virtual void delete_access_group(std::string group_id) const = 0;
  virtual records::AccessGroup set_group_users(std::string group_id,
                                               std::vector<std::string> user_ids) const = 0;
  virtual std::vector<records::AccessGroup> set_patient_groups(
      std::string patient_id, std::vector<std::string> group_ids) const = 0;
  virtual std::vector<records::AccessGroup> list_patient_groups(std::string patient_id) const = 0;
  virtual std::vector<records::AccessGroup> list_user_groups(std::string user_id) const = 0;

  // --- Slots 165-168: external patient links ---------------------------------------------
  virtual std::optional<records::ExternalLink> resolve_external_link(
      std::string system, std::string instance, std::string external_id) const = 0;
  virtual std::vector<records::ExternalLink> list_external_links(std::string patient_id) const = 0;
  virtual records::ExternalLink link_external_patient(std::string patient_id, std::string system,
                                                      std::string instance, std::string external_id,
                                                      std::optional<std::string> label) const = 0;
  // The removed link's `system`.
  virtual std::string unlink_external_patient(std::string patient_id,
                                              std::string link_id) const = 0;

  // --- Slots 169-172: backups ------------------------------------------------------------
  virtual records::BackupResult create_backup() const = 0;
  virtual std::vector<records::BackupInfo> list_backups() const = 0;
  virtual void restore_backup(std::string backup_name) const = 0;
  // Default: ValidationError kVerifyBackupHostOnlyMessage.
  virtual records::RestoreVerificationReport verify_backup(
      std::string backup_path, std::optional<std::string> passphrase) const;

  // --- Slots 173-177: conditional and ranged reads, paged lists --------------------------
  virtual records::CachedFileRead read_document_file_cached(
      std::string patient_id, std::string kind, std::string stored_filename,
      std::optional<std::string> if_none_match) const = 0;
  // `end` is inclusive.
  virtual records::DocumentRange read_document_range(std::string patient_id,
                                                     std::string stored_filename,
                                                     std::uint64_t start,
                                                     std::uint64_t end) const = 0;
  virtual records::Page<records::Patient> list_patients_page(
      records::PatientPageRequest request) const = 0;
  virtual records::Page<records::Document> list_documents_page(
      std::string patient_id, std::optional<std::string> cursor,
      std::optional<std::uint32_t> limit) const = 0;
  virtual records::Page<records::LibraryDocument> list_library_documents_page(
      std::optional<std::string> cursor, std::optional<std::uint32_t> limit) const = 0;

  // --- Slots 178-184: imports of received files and jobs ---------------------------------
  // Queues one import job per received file and answers at once.
  // Default: ValidationError kHostOnlyOperationMessage.
  virtual std::vector<records::ImportQueueOutcome> import_staged_upload(
      std::string patient_id, std::vector<records::StagedUploadItem> items,
      std::vector<std::string> node_ids, std::optional<std::string> owner_user_id,
      std::optional<std::string> batch_id, bool skip_smart_tags) const;
  // Queues like import_staged_upload, then waits for the jobs and reports them.
  // Default: ValidationError kHostOnlyOperationMessage.
  virtual records::ImportResult import_upload_files(std::string patient_id,
                                                    std::vector<records::StagedUploadItem> items,
                                                    std::vector<std::string> node_ids,
                                                    std::optional<std::string> owner_user_id,
                                                    std::optional<std::string> batch_id,
                                                    bool skip_smart_tags) const;
  // One job per given id, in the order given. Default: ValidationError kHostOnlyOperationMessage.
  virtual std::vector<records::Job> wake_job_runner(std::vector<std::string> job_ids,
                                                    std::optional<std::uint64_t> timeout_ms) const;
  virtual records::Job get_job(std::string job_id, records::JobCaller caller) const = 0;
  virtual std::vector<records::Job> list_my_jobs(records::JobCaller caller,
                                                 bool active_only) const = 0;
  virtual records::Job cancel_job(std::string job_id, records::JobCaller caller) const = 0;
  virtual records::Job retry_job(std::string job_id, records::JobCaller caller) const = 0;

 protected:
  ClinicService() = default;
};

}  // namespace keldrin::service
