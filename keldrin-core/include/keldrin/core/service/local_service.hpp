#pragma once
// The service of a workstation that owns its vault (a single workstation or the clinic
// host): every operation runs the vault database's repositories and the encrypted file
// store directly. One object serves the desktop program, the host server and the background
// tasks at once, shared through std::shared_ptr.
//
// File keys: a vault whose data folder has a file key is served only with its key set, which
// the set-up step loads before the service is built. Without it, every operation that reads,
// exports or writes stored file bytes refuses with a CryptoError; nothing is ever served or
// written in the clear in place of an envelope.
//
// Thread safety: every member is const and safe from any number of threads. The image edits
// serialise per document through a keyed lock table that the job system shares; other
// processes on the same vault are held apart by the database (immediate transactions,
// updated_at checks, version counters, the edit generation and lease of documents).

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>

#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}
namespace keldrin::storage {
struct FileKeySet;
}
namespace keldrin::jobs {
class JobSystem;
class StopSignal;
}  // namespace keldrin::jobs
namespace keldrin::auth {
class RolePolicy;
}
namespace keldrin::util {
class KeyedMutex;
}
namespace keldrin::import {
struct ImageEditContext;
struct TurnRequest;
}  // namespace keldrin::import

namespace keldrin::service {

struct TemplateServiceState;

// The text every stored-file operation answers when the vault has a file key but the
// service was built without its key set.
inline constexpr const char* kFileKeyNotLoadedMessage =
    "this document is encrypted at rest and the file key is not loaded";

struct LocalServiceOptions {
  // The vault's file keys, loaded and unsealed by the set-up step. Null only for a vault
  // whose data folder has no file key; with a key on disk, null makes every stored-file
  // operation refuse.
  std::shared_ptr<const storage::FileKeySet> file_keys;
  // Stamps of the rows the service writes itself (access history, external links, leases).
  util::Clock clock = util::system_clock();
};

class LocalService final : public ClinicService, public std::enable_shared_from_this<LocalService> {
 public:
  // Builds the service over an open vault database and its data folder: the keyed lock
  // table, the job system (same pool, data folder, lock table and file keys) and a fresh
  // role policy. Fails only when memory runs out.
  static std::shared_ptr<LocalService> create(std::shared_ptr<db::Pool> pool,
                                              std::filesystem::path data_root,
                                              LocalServiceOptions options = {});
  ~LocalService() override;

  db::Pool& pool() const noexcept { return *pool_; }
  const std::shared_ptr<db::Pool>& pool_ptr() const noexcept { return pool_; }
  const std::filesystem::path& data_root() const noexcept { return data_root_; }
  const std::shared_ptr<jobs::JobSystem>& jobs() const noexcept { return jobs_; }
  const std::shared_ptr<util::KeyedMutex>& image_locks() const noexcept { return image_locks_; }
  auth::RolePolicy& role_policy() const noexcept { return *role_policy_; }
  const util::Clock& clock() const noexcept { return clock_; }
  // Null for a vault without a file key (see require_file_keys).
  const storage::FileKeySet* file_keys() const noexcept { return file_keys_.get(); }
  const std::shared_ptr<const storage::FileKeySet>& file_keys_ptr() const noexcept {
    return file_keys_;
  }
  // The key set to hand to the file store: null for a vault that has no file key on disk;
  // CryptoError kFileKeyNotLoadedMessage when the data folder has a file key but the
  // service holds none.
  const storage::FileKeySet* require_file_keys() const;
  // The keep-on-close value used when the clinic configuration holds none.
  bool session_policy_switch() const noexcept { return session_policy_switch_.load(); }
  void set_session_policy_switch(bool value) const noexcept { session_policy_switch_.store(value); }

  records::Patient create_patient(records::CreatePatientRequest request) const override;
  records::Patient get_patient(std::string patient_id) const override;
  std::vector<records::Patient> list_patients() const override;
  records::Patient update_patient(records::UpdatePatientRequest request) const override;
  void delete_patient(std::string patient_id,
                      std::optional<std::string> expected_updated_at) const override;
  void record_patient_access(std::string patient_id,
                             std::optional<std::string> user_id) const override;
  std::vector<records::RecentPatientAccess> list_recent_patient_access(
      std::optional<std::string> user_id) const override;
  records::ImportResult upload_document_stream(
      std::string patient_id, std::vector<std::string> file_paths,
      std::optional<std::vector<std::string>> node_ids) const override;
  records::ImportResult upload(std::string patient_id, std::vector<records::PastedFile> files,
                               std::optional<std::vector<std::string>> node_ids) const override;
  std::vector<records::Document> list_documents(std::string patient_id) const override;
  records::Document update_document(records::UpdateDocumentRequest request) const override;
  void delete_document(std::string document_id, std::string patient_id,
                       std::optional<std::string> expected_updated_at) const override;
  bool transform_image(std::string patient_id, std::string document_id, std::uint16_t rotation,
                       bool flip_horizontal, bool flip_vertical) const override;
  std::uint64_t transform_images(std::string patient_id, std::vector<std::string> document_ids,
                                 std::uint16_t rotation, bool flip_horizontal,
                                 bool flip_vertical) const override;
  void crop_image(std::string patient_id, std::string document_id, records::CropRegion crop,
                  std::optional<std::string> expected_updated_at) const override;
  void restore_original_image(std::string patient_id, std::string document_id) const override;
  bool document_has_backup(std::string patient_id, std::string document_id) const override;
  std::vector<records::DocumentDerivation> list_document_derivations(
      std::string patient_id) const override;
  std::optional<records::DocumentAnnotations> get_document_annotations(
      std::string patient_id, std::string document_id) const override;
  records::DocumentAnnotations save_document_annotations(
      std::string patient_id, std::string document_id, std::string payload,
      std::optional<std::string> expected_updated_at) const override;
  std::string export_annotated_image(
      std::string patient_id, std::string source_document_id, std::string file_name,
      records::Bytes picture, std::optional<std::vector<std::string>> node_ids) const override;
  records::AnnotationSettings get_annotation_settings() const override;
  records::AnnotationObjectCollection get_annotation_objects() const override;
  std::vector<records::ModelGroup> list_model_groups(std::string patient_id) const override;
  records::ModelGroup save_model_group(records::SaveModelGroupParams params) const override;
  void delete_model_group(std::string patient_id, std::string group_id,
                          std::optional<std::string> expected_updated_at) const override;
  std::vector<records::LibraryDocument> list_library_documents() const override;
  records::ImportResult upload_library_stream(std::vector<std::string> file_paths) const override;
  records::LibraryDocument update_library_document(
      records::UpdateLibraryDocumentRequest request) const override;
  void delete_library_document(std::string library_document_id,
                               std::optional<std::string> expected_updated_at) const override;
  std::vector<records::LibraryDocument> list_patient_library_documents(
      std::string patient_id) const override;
  void link_library_document(std::string library_document_id,
                             std::string patient_id) const override;
  void unlink_library_document(std::string library_document_id,
                               std::string patient_id) const override;
  records::Bytes read_library_file(std::string kind, std::string stored_filename) const override;
  records::Versioned<std::string> get_library_taxonomy(
      std::string library_document_id) const override;
  void set_library_taxonomy(std::string library_document_id, std::vector<std::string> node_ids,
                            std::int64_t expected_version) const override;
  std::vector<std::string> search_library_content(std::string query) const override;
  records::ScenarioImportResult upload_scenario(std::string patient_id, std::string scenario_id,
                                                std::vector<std::string> file_paths,
                                                std::uint64_t start_position) const override;
  records::ScenarioImportResult import_with_scenario(
      std::string patient_id, std::string scenario_id, std::vector<std::string> file_paths,
      std::uint64_t start_position,
      std::map<std::string, std::int64_t> modification_times_ms) const override;
  std::string read_original(std::string patient_id, std::string stored_filename) const override;
  records::Bytes read_document_file(std::string patient_id, std::string kind,
                                    std::string stored_filename) const override;
  ModelStream open_model_stream(std::string patient_id, std::string document_id) const override;
  void finalize_streamed_import(std::string patient_id,
                                std::vector<std::string> document_ids) const override;
  std::uint64_t export_original_to_file(std::string patient_id, std::string kind,
                                        std::string stored_filename,
                                        std::string destination) const override;
  std::optional<records::ExternalCopy> prepare_external_copy(
      std::string patient_id, std::string stored_filename) const override;
  std::optional<records::ExternalCopy> read_library_original(
      std::string stored_filename) const override;
  records::Bytes export_patient_package(std::string patient_id) const override;
  records::PatientExportReport export_patient_package_to(std::string patient_id,
                                                         std::string destination) const override;
  records::PatientExportReport export_documents(std::string patient_id,
                                                std::vector<std::string> document_ids,
                                                std::string destination) const override;
  std::vector<records::RelationType> list_relation_types() const override;
  records::RelationType create_relation_type(
      records::CreateRelationTypeRequest request) const override;
  records::RelationType update_relation_type(
      records::UpdateRelationTypeRequest request) const override;
  void delete_relation_type(std::string relation_type_id) const override;
  std::vector<records::PatientRelationView> list_patient_relations(
      std::string patient_id) const override;
  records::PatientRelation create_patient_relation(
      records::CreatePatientRelationRequest request) const override;
  void delete_patient_relation(std::string relation_id) const override;
  records::Tag create_tag(std::string name, std::string tag_type) const override;
  std::vector<records::Tag> list_tags(std::string tag_type) const override;
  records::Versioned<records::Tag> get_document_tags(std::string document_id) const override;
  void assign_document_tags(std::string document_id, std::vector<std::string> tag_ids,
                            std::int64_t expected_version) const override;
  records::Versioned<records::Tag> list_patient_tags(std::string patient_id) const override;
  void assign_patient_tags(std::string patient_id, std::vector<std::string> tag_ids,
                           std::int64_t expected_version) const override;
  records::ClinicConfig get_clinic_config() const override;
  records::DataVolumeSpace get_data_volume_space() const override;
  std::vector<records::TaxNode> get_taxonomy_tree() const override;
  records::TaxNode create_taxonomy_root(std::string name, std::string scope) const override;
  records::TaxNode create_taxonomy_node(std::string parent_id, std::string name,
                                        bool fdi_enabled) const override;
  void rename_taxonomy_node(std::string node_id, std::string new_name,
                            std::int64_t expected_version) const override;
  void set_taxonomy_node_fdi(std::string node_id, bool enabled,
                             std::int64_t expected_version) const override;
  void move_taxonomy_node(std::string node_id, std::string new_parent_id,
                          std::int64_t expected_version) const override;
  void reorder_taxonomy_nodes(std::string parent_id, std::vector<std::string> ordered_ids,
                              std::int64_t expected_version) const override;
  void delete_taxonomy_node(std::string node_id, std::int64_t expected_version) const override;
  records::Versioned<records::NodeSelection> get_patient_taxonomy(
      std::string patient_id) const override;
  void set_patient_taxonomy(std::string patient_id, std::vector<records::NodeSelection> selections,
                            std::int64_t expected_version) const override;
  records::Versioned<std::string> get_document_taxonomy(std::string document_id) const override;
  void set_document_taxonomy(std::string document_id, std::vector<std::string> node_ids,
                             std::int64_t expected_version) const override;
  std::vector<records::MilestoneOverride> list_milestone_overrides(
      std::string patient_id) const override;
  void set_milestone_override(std::string patient_id, std::string node_id, std::string role,
                              std::optional<std::string> document_id) const override;
  void clear_milestone_override(std::string patient_id, std::string node_id,
                                std::string role) const override;
  std::vector<records::CustomFieldDefinition> list_custom_fields(std::string scope) const override;
  records::CustomFieldDefinition create_custom_field(
      records::CreateCustomFieldRequest request) const override;
  records::CustomFieldDefinition update_custom_field(
      records::UpdateCustomFieldRequest request) const override;
  void delete_custom_field(std::string field_id, std::int64_t expected_version) const override;
  records::Versioned<records::CustomFieldValue> get_patient_custom_fields(
      std::string patient_id) const override;
  void set_patient_custom_fields(std::string patient_id,
                                 std::vector<records::CustomFieldValue> values,
                                 std::int64_t expected_version) const override;
  std::vector<records::TimeCategory> get_time_categories() const override;
  records::TimeCategory create_time_category(std::string name) const override;
  void rename_time_category(std::string category_id, std::string name) const override;
  void delete_time_category(std::string category_id) const override;
  void set_time_category_nodes(std::string category_id,
                               std::vector<std::string> node_ids) const override;
  records::TimeAssignResult assign_patient_time(std::string patient_id, std::string category_id,
                                                bool reinitialize) const override;
  std::vector<records::DocumentTimeTag> get_patient_time_tags(
      std::string patient_id) const override;
  void create_taxonomy_snapshot(std::optional<std::string> label,
                                std::optional<std::string> created_by) const override;
  std::vector<records::SnapshotSummary> list_taxonomy_snapshots() const override;
  void restore_taxonomy_snapshot(std::string snapshot_id) const override;
  std::vector<records::ImportScenario> list_scenarios() const override;
  records::ImportScenario get_scenario(std::string scenario_id) const override;
  records::ImportScenario create_scenario(
      std::string name, std::vector<records::CreatePositionRequest> positions) const override;
  records::ImportScenario update_scenario(std::string scenario_id, std::string name,
                                          std::vector<records::CreatePositionRequest> positions,
                                          std::string expected_updated_at) const override;
  void delete_scenario(std::string scenario_id,
                       std::optional<std::string> expected_updated_at) const override;
  records::PatientSearchResponse search_patients(records::SearchRequest request) const override;
  records::DocumentSearchResponse search_documents(records::SearchRequest request) const override;
  records::AuditSearchResponse search_audit_log(records::AuditSearchRequest request) const override;
  std::string rename_username(std::string user_id, std::string expected_username,
                              std::string username, std::string password) const override;
  std::vector<records::UserSummary> list_users() const override;
  records::UserSummary create_user(std::string username, std::string password, std::string role,
                                   records::SessionSettings session_settings) const override;
  records::SessionSettingsChange set_user_session_settings(
      std::string user_id, records::SessionSettings settings,
      std::string expected_updated_at) const override;
  records::SessionSettingsChange set_role_session_settings(
      std::string role_id, records::SessionSettings settings,
      std::string expected_updated_at) const override;
  records::GeneralSessionSettings get_general_session_settings() const override;
  records::SessionSettingsChange set_general_session_settings(
      records::GeneralSessionSettings settings) const override;
  void update_user_role(std::string user_id, std::string role,
                        std::string expected_updated_at) const override;
  void reset_user_password(std::string user_id, std::string new_password,
                           std::string expected_updated_at) const override;
  void delete_user(std::string user_id,
                   std::optional<std::string> expected_updated_at) const override;
  std::vector<records::RoleRecord> list_roles() const override;
  records::RoleRecord create_role(std::string acting_role_id, std::string name,
                                  std::vector<std::string> permissions) const override;
  records::RoleRecord update_role(std::string acting_role_id, std::string role_id,
                                  std::optional<std::string> name,
                                  std::optional<std::vector<std::string>> permissions,
                                  std::string expected_updated_at) const override;
  void delete_role(std::string acting_role_id, std::string role_id) const override;
  std::vector<std::string> get_session_permissions(std::string role_id) const override;
  records::AuthOutcome authenticate(std::optional<std::string> username, std::string password,
                                    std::optional<std::string> totp_code) const override;
  records::AuthOutcome authenticate_remote(std::optional<std::string> username,
                                           std::string password,
                                           std::optional<std::string> totp_code,
                                           bool require_mfa_enrollment) const override;
  bool verify_password_for(std::optional<std::string> username,
                           std::string password) const override;
  void logout() const override;
  records::MfaEnrollment mfa_begin_enrollment(std::string user_id) const override;
  void mfa_confirm_enrollment(std::string user_id, std::string code) const override;
  void mfa_disable(std::string user_id) const override;
  std::vector<records::DocumentTemplate> list_templates() const override;
  records::DocumentTemplate get_template(std::string template_id) const override;
  records::DocumentTemplate create_template(records::CreateTemplateRequest request,
                                            std::string source_path) const override;
  records::DocumentTemplate update_template(records::UpdateTemplateRequest request,
                                            std::optional<std::string> source_path) const override;
  void delete_template(std::string template_id, std::int64_t expected_version) const override;
  records::Bytes get_template_file(std::string template_id, std::int64_t version) const override;
  std::vector<records::ResolvedImage> resolve_template_images(
      std::string patient_id, std::vector<records::ResolveSlot> slots) const override;
  records::Document save_generated_document(std::string patient_id, std::string file_name,
                                            records::Bytes content,
                                            std::vector<std::string> node_ids) const override;
  records::Document generate_template_document(std::string patient_id, std::string file_name,
                                               records::Bytes content,
                                               std::vector<std::string> node_ids,
                                               std::string document_id) const override;
  records::ScreenshotTemplatesWithDigest get_screenshot_templates() const override;
  records::Bytes get_template_background(std::string file_name) const override;
  records::ScreenshotTemplatesSaved set_screenshot_templates(
      records::ScreenshotTemplateCollection collection,
      std::optional<std::string> expected_digest) const override;
  records::ScreenshotTemplatesSaved import_screenshot_templates(
      records::ScreenshotTemplateCollection collection, std::optional<std::string> expected_digest,
      ScreenshotImportStep step) const override;
  records::BackgroundReclaim reclaim_unreferenced_backgrounds(
      std::chrono::nanoseconds min_age) const override;
  void store_screenshot_background(std::string file_name, records::Bytes content) const override;
  bool delete_screenshot_background(std::string file_name) const noexcept override;
  std::string save_template_edits(std::string template_id) const override;
  records::DocumentTemplate get_template_edit_state(std::string template_id,
                                                    std::int64_t expected_version) const override;
  void release_template_edit_copy(std::string template_id) const override;
  void discard_template_edits(std::string template_id) const override;
  records::Bytes get_template_sync_status(std::string template_id) const override;
  std::vector<records::TemplateSyncEntry> read_staged_template_file(bool send) const override;
  records::DocumentTemplate update_template_file(records::CreateTemplateRequest request,
                                                 records::Bytes content) const override;
  records::DocumentTemplate upload_template_edit(records::UpdateTemplateRequest request,
                                                 records::Bytes content) const override;
  records::DocumentTemplate create_template_from_data(records::CreateTemplateRequest request,
                                                      records::Bytes content,
                                                      std::string template_id) const override;
  void update_template_config(records::CreateTemplateRequest request) const override;
  void update_template_slots(records::UpdateTemplateRequest request) const override;
  void commit_template_edit(std::string template_id) const override;
  std::optional<std::string> read_template_package(std::string template_id,
                                                   std::int64_t expected_version) const override;
  std::vector<records::AccessGroup> list_access_groups() const override;
  records::AccessGroup create_access_group(std::string name,
                                           std::optional<std::string> description) const override;
  records::AccessGroup update_access_group(std::string group_id, std::optional<std::string> name,
                                           records::ClearableText description,
                                           std::string expected_updated_at) const override;
  void delete_access_group(std::string group_id) const override;
  records::AccessGroup set_group_users(std::string group_id,
                                       std::vector<std::string> user_ids) const override;
  std::vector<records::AccessGroup> set_patient_groups(
      std::string patient_id, std::vector<std::string> group_ids) const override;
  std::vector<records::AccessGroup> list_patient_groups(std::string patient_id) const override;
  std::vector<records::AccessGroup> list_user_groups(std::string user_id) const override;
  std::optional<records::ExternalLink> resolve_external_link(
      std::string system, std::string instance, std::string external_id) const override;
  std::vector<records::ExternalLink> list_external_links(std::string patient_id) const override;
  records::ExternalLink link_external_patient(std::string patient_id, std::string system,
                                              std::string instance, std::string external_id,
                                              std::optional<std::string> label) const override;
  std::string unlink_external_patient(std::string patient_id, std::string link_id) const override;
  records::BackupResult create_backup() const override;
  std::vector<records::BackupInfo> list_backups() const override;
  void restore_backup(std::string backup_name) const override;
  records::RestoreVerificationReport verify_backup(
      std::string backup_path, std::optional<std::string> passphrase) const override;
  records::CachedFileRead read_document_file_cached(
      std::string patient_id, std::string kind, std::string stored_filename,
      std::optional<std::string> if_none_match) const override;
  records::DocumentRange read_document_range(std::string patient_id, std::string stored_filename,
                                             std::uint64_t start, std::uint64_t end) const override;
  records::Page<records::Patient> list_patients_page(
      records::PatientPageRequest request) const override;
  records::Page<records::Document> list_documents_page(
      std::string patient_id, std::optional<std::string> cursor,
      std::optional<std::uint32_t> limit) const override;
  records::Page<records::LibraryDocument> list_library_documents_page(
      std::optional<std::string> cursor, std::optional<std::uint32_t> limit) const override;
  std::vector<records::Job> wake_job_runner(std::vector<std::string> job_ids,
                                            std::optional<std::uint64_t> timeout_ms) const override;
  records::Job get_job(std::string job_id, records::JobCaller caller) const override;
  std::vector<records::Job> list_my_jobs(records::JobCaller caller,
                                         bool active_only) const override;
  records::Job cancel_job(std::string job_id, records::JobCaller caller) const override;
  records::Job retry_job(std::string job_id, records::JobCaller caller) const override;

 private:
  // The document, checked to belong to the patient: the patient id passes the path guard,
  // the document id reads as a UUID, and the stored owner equals the patient id byte for byte.
  records::Document owned_document(std::string_view patient_id, std::string_view document_id) const;
  // What the import pipeline's picture edits need of this service, for one patient.
  import::ImageEditContext image_edit_context(std::string patient_id) const;
  // One quarter-turn/mirror edit; false for a document that is no picture.
  bool transform_one(const import::ImageEditContext& context, const std::string& patient_id,
                     const std::string& document_id, const import::TurnRequest& turn) const;
  // Each pasted file stored as a new document of the patient; a file that fails becomes a
  // sentence in the result's errors and the others go on.
  records::ImportResult import_pasted_files(const std::string& patient_id,
                                            std::vector<records::PastedFile> files,
                                            std::optional<std::vector<std::string>> node_ids) const;
  // The patient's document stored under exactly that name; NotFound naming both otherwise.
  records::Document find_stored_document(std::string_view patient_id,
                                         std::string_view stored_filename) const;
  // A preview the row calls present is missing: send the row back to pending so the
  // preview backfill makes it again. Failures are logged only.
  void repair_missing_preview(std::string_view patient_id, std::string_view stored) const;
  // ValidationError for an export destination inside the data folder.
  void refuse_destination_in_data_folder(const std::filesystem::path& destination) const;
  // A decrypted copy in .open-tmp of a stored file in the chunked envelope; none for any
  // other file (the caller reads it whole).
  std::optional<records::ExternalCopy> prepare_external_app_copy(const std::filesystem::path& path,
                                                                 std::string_view stored_filename,
                                                                 std::uint64_t size) const;

  LocalService(std::shared_ptr<db::Pool> pool, std::filesystem::path data_root,
               LocalServiceOptions options);

  // Template records and files (local_service_templates.cpp).
  TemplateServiceState& template_state() const;
  std::vector<std::uint8_t> mark_template_slots(std::vector<std::uint8_t> bytes,
                                                const std::string& format,
                                                const records::TemplateConfig& config) const;
  // Stores the file for `version` and answers its SHA-256 (the plain bytes').
  std::string write_template_file(const std::string& id, std::span<const std::uint8_t> bytes,
                                  std::int64_t version) const;
  records::DocumentTemplate insert_template_with_file(records::CreateTemplateRequest request,
                                                      std::vector<std::uint8_t> bytes,
                                                      const std::string& id) const;
  records::Bytes read_stored_template_file(const std::string& id) const;
  std::optional<std::string> compute_template_file_sha256(const std::string& id,
                                                          std::int64_t version) const;
  records::DocumentTemplate current_template_with_digest(const std::string& id) const;
  // Replacement with Word-edit copies around (local_service_template_updates.cpp).
  void check_live_edit_before_commit(const records::DocumentTemplate& current) const;
  records::DocumentTemplate apply_template_update(
      records::UpdateTemplateRequest request, const records::DocumentTemplate& current,
      std::optional<std::vector<std::uint8_t>> bytes) const;
  void dispose_edit_session_after_delete(const std::string& id) const;
  // Word-edit copies (local_service_template_staging.cpp); callers hold the template's lock.
  records::DocumentTemplate save_staged_copy(const std::string& template_id,
                                             std::int64_t expected_version) const;
  records::TemplateSyncEntry sync_staged_template(const std::string& id, bool send) const;
  // A finished generated document stored through the import pipeline.
  records::Document store_generated_document(const std::string& patient_id,
                                             const std::string& file_name, records::Bytes content,
                                             std::vector<std::string> node_ids,
                                             std::optional<std::string> document_id) const;

  std::shared_ptr<db::Pool> pool_;
  std::filesystem::path data_root_;
  std::shared_ptr<util::KeyedMutex> image_locks_;
  std::shared_ptr<const storage::FileKeySet> file_keys_;
  std::shared_ptr<jobs::JobSystem> jobs_;
  std::shared_ptr<auth::RolePolicy> role_policy_;
  util::Clock clock_;
  mutable std::atomic<bool> session_policy_switch_{false};
  std::shared_ptr<TemplateServiceState> template_state_;
  // Ends the on-demand job workers when the service goes away; they must not outlive the
  // vault they work on.
  std::shared_ptr<jobs::StopSignal> runner_stop_;

  // ---- Imports through the job queue, session settings ----------------------------------
 public:
  records::ImportResult import_files_for_patient(std::string patient_id,
                                                 std::vector<std::string> file_paths,
                                                 std::optional<std::vector<std::string>> node_ids,
                                                 records::ImportOptions options) const override;
  std::vector<records::ImportQueueOutcome> import_staged_upload(
      std::string patient_id, std::vector<records::StagedUploadItem> items,
      std::vector<std::string> node_ids, std::optional<std::string> owner_user_id,
      std::optional<std::string> batch_id, bool skip_smart_tags) const override;
  records::ImportResult import_upload_files(std::string patient_id,
                                            std::vector<records::StagedUploadItem> items,
                                            std::vector<std::string> node_ids,
                                            std::optional<std::string> owner_user_id,
                                            std::optional<std::string> batch_id,
                                            bool skip_smart_tags) const override;
  std::optional<records::EffectiveSessionSettings> refresh_session_settings(
      std::string user_id) const override;

  // NotFound "Patient not found: <id>" unless a patient has exactly this id.
  void ensure_patient_exists(const std::string& patient_id) const;
  // Makes this vault's import and thumbnail bodies the handlers of their job kinds, unless
  // handlers are registered already.
  void register_job_handlers() const;
  // Starts the on-demand job runner (2 workers) when none runs, with the job handlers
  // registered; at most once per job system.
  void ensure_job_runner() const;
};

}  // namespace keldrin::service
