// The access-group wrapper of the service: the checks, the operations that answer a
// restricted caller in their own way, and the operations that only check and hand on.

#include "keldrin/core/service/scoped_service.hpp"

#include <set>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/access_groups.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/service/scoped_filters.hpp"

namespace keldrin::service {

namespace {

constexpr std::string_view kPatientOfJob = "SELECT patient_id FROM jobs WHERE id = ?";

AppError patient_not_found(const std::string& patient_id) {
  return AppError::not_found("Patient not found: " + patient_id);
}

std::vector<std::string> patient_ids_of(const auto& items, auto id_of) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) {
    if (const std::string* id = id_of(item)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

ScopeSource::~ScopeSource() = default;

ScopedService::ScopedService(std::shared_ptr<const ClinicService> inner,
                             std::shared_ptr<db::Pool> pool, auth::CallerScope scope)
    : fixed_scope_(std::move(scope)), inner_(std::move(inner)), pool_(std::move(pool)) {}

ScopedService::ScopedService(std::shared_ptr<const ClinicService> inner,
                             std::shared_ptr<db::Pool> pool,
                             std::shared_ptr<const ScopeSource> source)
    : source_(std::move(source)), inner_(std::move(inner)), pool_(std::move(pool)) {}

std::shared_ptr<ClinicService> new_scoped_service(std::shared_ptr<const ClinicService> inner,
                                                  std::shared_ptr<db::Pool> pool,
                                                  std::shared_ptr<const ScopeSource> source) {
  return std::make_shared<ScopedService>(std::move(inner), std::move(pool), std::move(source));
}

std::shared_ptr<const ClinicService> scope_service_for_request(
    std::shared_ptr<const ClinicService> inner, std::shared_ptr<db::Pool> pool,
    const auth::CallerScope& scope) {
  if (scope.is_unrestricted()) return inner;
  return std::make_shared<ScopedService>(std::move(inner), std::move(pool), scope);
}

// ---- Checks ----

auth::CallerScope ScopedService::load_caller_scope() const {
  if (fixed_scope_) return *fixed_scope_;
  return source_->current_scope();
}

bool ScopedService::patient_in_access_groups(std::span<const std::string> group_ids,
                                             const std::string& patient_id) const {
  // A source's answer depends on who is signed in at the moment, so only a fixed scope
  // may remember memberships.
  const bool cacheable = fixed_scope_.has_value();
  if (cacheable) {
    std::lock_guard lock(cache_mutex_);
    if (auto hit = membership_cache_.find(patient_id); hit != membership_cache_.end()) {
      return hit->second;
    }
  }
  if (group_ids.empty()) return false;
  const bool member = auth::patient_in_groups(*pool_, patient_id, group_ids);
  if (cacheable) {
    std::lock_guard lock(cache_mutex_);
    membership_cache_.insert_or_assign(patient_id, member);
  }
  return member;
}

void ScopedService::ensure_patient_in_scope(const std::string& patient_id) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return;
  if (!patient_in_access_groups(scope.group_ids(), patient_id)) throw patient_not_found(patient_id);
}

void ScopedService::ensure_document_in_scope(const std::string& document_id) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return;
  const std::optional<std::string> patient_id = auth::patient_of_document(*pool_, document_id);
  if (!patient_id || !patient_in_access_groups(scope.group_ids(), *patient_id)) {
    throw AppError::not_found(kDocumentNotFoundMessage);
  }
}

void ScopedService::ensure_documents_in_scope(const std::vector<std::string>& document_ids) const {
  if (load_caller_scope().is_unrestricted()) return;
  for (const std::string& document_id : document_ids) ensure_document_in_scope(document_id);
}

void ScopedService::ensure_job_in_scope(const std::string& job_id) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return;
  const std::optional<std::optional<std::string>> row =
      db::with_database_site("scoped_service::patient_of_job", [&] {
        db::Connection connection = pool_->acquire();
        return connection.query_optional<std::optional<std::string>>(kPatientOfJob, job_id);
      });
  const bool has_patient = row && *row && !(*row)->empty();
  if (!has_patient || !patient_in_access_groups(scope.group_ids(), **row)) {
    throw AppError::not_found(kTaskNotFoundMessage);
  }
}

void ScopedService::refuse_if_group_restricted() const {
  if (!load_caller_scope().is_unrestricted()) {
    throw AppError::authorization(kGroupRestrictedRefusalMessage);
  }
}

// ---- Operations that answer a restricted caller in their own way ----

records::Patient ScopedService::create_patient(records::CreatePatientRequest request) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return inner_->create_patient(std::move(request));
  if (scope.reaches_no_patient()) throw AppError::authorization(kCreatePatientWithoutGroupMessage);
  // The memberships go into the patient's own insert transaction: a patient the caller
  // could never reach again must not be left behind when they fail, and a retry after a
  // failure must not find a first, invisible copy.
  request.join_access_group_ids = scope.group_ids();
  records::Patient patient = inner_->create_patient(std::move(request));
  // A wrapped service that stored the patient without them still gets them here;
  // existing memberships are left as they are.
  auth::add_patient_to_groups(*pool_, patient.id, scope.group_ids());
  return patient;
}

std::vector<records::Patient> ScopedService::list_patients() const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return inner_->list_patients();
  return db::patient_repository::list_with_document_counts(pool_, scope.group_ids());
}

std::vector<records::RecentPatientAccess> ScopedService::list_recent_patient_access(
    std::optional<std::string> user_id) const {
  const auth::CallerScope scope = load_caller_scope();
  std::vector<records::RecentPatientAccess> entries =
      inner_->list_recent_patient_access(std::move(user_id));
  if (scope.is_unrestricted()) return entries;
  const std::vector<std::string> ids = patient_ids_of(
      entries, [](const records::RecentPatientAccess& entry) { return &entry.patient_id; });
  return scoped::keep_visible_recent_access(
      std::move(entries), auth::patients_with_groups(*pool_, ids, scope.group_ids()));
}

records::PatientSearchResponse ScopedService::search_patients(
    records::SearchRequest request) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return inner_->search_patients(std::move(request));
  db::SearchRepository repository;
  repository.access_group_ids = scope.group_ids();
  repository.pool = pool_;
  return db::search_repository::search_patients(repository, request);
}

records::DocumentSearchResponse ScopedService::search_documents(
    records::SearchRequest request) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return inner_->search_documents(std::move(request));
  db::SearchRepository repository;
  repository.access_group_ids = scope.group_ids();
  repository.pool = pool_;
  return db::search_repository::search_documents(repository, request);
}

records::Page<records::Patient> ScopedService::list_patients_page(
    records::PatientPageRequest request) const {
  const auth::CallerScope scope = load_caller_scope();
  if (scope.is_unrestricted()) return inner_->list_patients_page(std::move(request));
  return db::patient_repository::list_page(pool_, request, scope.group_ids());
}

std::optional<records::ExternalLink> ScopedService::resolve_external_link(
    std::string system, std::string instance, std::string external_id) const {
  std::optional<records::ExternalLink> link =
      inner_->resolve_external_link(std::move(system), std::move(instance), std::move(external_id));
  if (!link) return link;
  const auth::CallerScope scope = load_caller_scope();
  // A link to a patient out of reach reads like no link at all.
  if (!scope.is_unrestricted() && !patient_in_access_groups(scope.group_ids(), link->patient_id)) {
    return std::nullopt;
  }
  return link;
}

std::vector<records::Job> ScopedService::wake_job_runner(
    std::vector<std::string> job_ids, std::optional<std::uint64_t> timeout_ms) const {
  for (const std::string& job_id : job_ids) ensure_job_in_scope(job_id);
  return inner_->wake_job_runner(std::move(job_ids), timeout_ms);
}

std::vector<records::Job> ScopedService::list_my_jobs(records::JobCaller caller,
                                                      bool active_only) const {
  const auth::CallerScope scope = load_caller_scope();
  std::vector<records::Job> jobs = inner_->list_my_jobs(std::move(caller), active_only);
  if (scope.is_unrestricted()) return jobs;
  const std::vector<std::string> ids = patient_ids_of(
      jobs, [](const records::Job& job) { return job.patient_id ? &*job.patient_id : nullptr; });
  return scoped::keep_visible_jobs(std::move(jobs),
                                   auth::patients_with_groups(*pool_, ids, scope.group_ids()));
}

std::vector<records::PatientRelationView> ScopedService::list_patient_relations(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  const auth::CallerScope scope = load_caller_scope();
  std::vector<records::PatientRelationView> relations =
      inner_->list_patient_relations(std::move(patient_id));
  if (scope.is_unrestricted()) return relations;
  const std::vector<std::string> ids = patient_ids_of(
      relations,
      [](const records::PatientRelationView& relation) { return &relation.other_patient_id; });
  return scoped::keep_visible_relations(std::move(relations),
                                        auth::patients_with_groups(*pool_, ids, scope.group_ids()));
}

void ScopedService::delete_patient_relation(std::string relation_id) const {
  const auth::CallerScope scope = load_caller_scope();
  if (!scope.is_unrestricted()) {
    const auto patients = auth::patients_of_relation(*pool_, relation_id);
    if (!patients || !patient_in_access_groups(scope.group_ids(), patients->first) ||
        !patient_in_access_groups(scope.group_ids(), patients->second)) {
      throw AppError::not_found(kRelationNotFoundMessage);
    }
  }
  inner_->delete_patient_relation(std::move(relation_id));
}

void ScopedService::set_milestone_override(std::string patient_id, std::string node_id,
                                           std::string role,
                                           std::optional<std::string> document_id) const {
  ensure_patient_in_scope(patient_id);
  if (document_id) ensure_document_in_scope(*document_id);
  inner_->set_milestone_override(std::move(patient_id), std::move(node_id), std::move(role),
                                 std::move(document_id));
}

// ---- Operations that check what they name and hand on ----

records::Patient ScopedService::get_patient(std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->get_patient(std::move(patient_id));
}

records::Patient ScopedService::update_patient(records::UpdatePatientRequest request) const {
  ensure_patient_in_scope(request.id);
  return inner_->update_patient(std::move(request));
}

void ScopedService::delete_patient(std::string patient_id,
                                   std::optional<std::string> expected_updated_at) const {
  ensure_patient_in_scope(patient_id);
  inner_->delete_patient(std::move(patient_id), std::move(expected_updated_at));
}

void ScopedService::record_patient_access(std::string patient_id,
                                          std::optional<std::string> user_id) const {
  ensure_patient_in_scope(patient_id);
  inner_->record_patient_access(std::move(patient_id), std::move(user_id));
}

records::ImportResult ScopedService::upload_document_stream(
    std::string patient_id, std::vector<std::string> file_paths,
    std::optional<std::vector<std::string>> node_ids) const {
  ensure_patient_in_scope(patient_id);
  return inner_->upload_document_stream(std::move(patient_id), std::move(file_paths),
                                        std::move(node_ids));
}

records::ImportResult ScopedService::import_files_for_patient(
    std::string patient_id, std::vector<std::string> file_paths,
    std::optional<std::vector<std::string>> node_ids, records::ImportOptions options) const {
  ensure_patient_in_scope(patient_id);
  return inner_->import_files_for_patient(std::move(patient_id), std::move(file_paths),
                                          std::move(node_ids), std::move(options));
}

records::ImportResult ScopedService::upload(
    std::string patient_id, std::vector<records::PastedFile> files,
    std::optional<std::vector<std::string>> node_ids) const {
  ensure_patient_in_scope(patient_id);
  return inner_->upload(std::move(patient_id), std::move(files), std::move(node_ids));
}

std::vector<records::Document> ScopedService::list_documents(std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_documents(std::move(patient_id));
}

records::Document ScopedService::update_document(records::UpdateDocumentRequest request) const {
  ensure_document_in_scope(request.id);
  return inner_->update_document(std::move(request));
}

void ScopedService::delete_document(std::string document_id, std::string patient_id,
                                    std::optional<std::string> expected_updated_at) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  inner_->delete_document(std::move(document_id), std::move(patient_id),
                          std::move(expected_updated_at));
}

bool ScopedService::transform_image(std::string patient_id, std::string document_id,
                                    std::uint16_t rotation, bool flip_horizontal,
                                    bool flip_vertical) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  return inner_->transform_image(std::move(patient_id), std::move(document_id), std::move(rotation),
                                 std::move(flip_horizontal), std::move(flip_vertical));
}

std::uint64_t ScopedService::transform_images(std::string patient_id,
                                              std::vector<std::string> document_ids,
                                              std::uint16_t rotation, bool flip_horizontal,
                                              bool flip_vertical) const {
  ensure_patient_in_scope(patient_id);
  ensure_documents_in_scope(document_ids);
  return inner_->transform_images(std::move(patient_id), std::move(document_ids),
                                  std::move(rotation), std::move(flip_horizontal),
                                  std::move(flip_vertical));
}

void ScopedService::crop_image(std::string patient_id, std::string document_id,
                               records::CropRegion crop,
                               std::optional<std::string> expected_updated_at) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  inner_->crop_image(std::move(patient_id), std::move(document_id), std::move(crop),
                     std::move(expected_updated_at));
}

void ScopedService::restore_original_image(std::string patient_id, std::string document_id) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  inner_->restore_original_image(std::move(patient_id), std::move(document_id));
}

bool ScopedService::document_has_backup(std::string patient_id, std::string document_id) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  return inner_->document_has_backup(std::move(patient_id), std::move(document_id));
}

std::vector<records::DocumentDerivation> ScopedService::list_document_derivations(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_document_derivations(std::move(patient_id));
}

std::optional<records::DocumentAnnotations> ScopedService::get_document_annotations(
    std::string patient_id, std::string document_id) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  return inner_->get_document_annotations(std::move(patient_id), std::move(document_id));
}

records::DocumentAnnotations ScopedService::save_document_annotations(
    std::string patient_id, std::string document_id, std::string payload,
    std::optional<std::string> expected_updated_at) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  return inner_->save_document_annotations(std::move(patient_id), std::move(document_id),
                                           std::move(payload), std::move(expected_updated_at));
}

std::string ScopedService::export_annotated_image(
    std::string patient_id, std::string source_document_id, std::string file_name,
    records::Bytes picture, std::optional<std::vector<std::string>> node_ids) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(source_document_id);
  return inner_->export_annotated_image(std::move(patient_id), std::move(source_document_id),
                                        std::move(file_name), std::move(picture),
                                        std::move(node_ids));
}

records::AnnotationSettings ScopedService::get_annotation_settings() const {
  return inner_->get_annotation_settings();
}

records::AnnotationObjectCollection ScopedService::get_annotation_objects() const {
  return inner_->get_annotation_objects();
}

std::vector<records::ModelGroup> ScopedService::list_model_groups(std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_model_groups(std::move(patient_id));
}

records::ModelGroup ScopedService::save_model_group(records::SaveModelGroupParams params) const {
  ensure_patient_in_scope(params.patient_id);
  return inner_->save_model_group(std::move(params));
}

void ScopedService::delete_model_group(std::string patient_id, std::string group_id,
                                       std::optional<std::string> expected_updated_at) const {
  ensure_patient_in_scope(patient_id);
  inner_->delete_model_group(std::move(patient_id), std::move(group_id),
                             std::move(expected_updated_at));
}

std::vector<records::LibraryDocument> ScopedService::list_library_documents() const {
  return inner_->list_library_documents();
}

records::ImportResult ScopedService::upload_library_stream(
    std::vector<std::string> file_paths) const {
  return inner_->upload_library_stream(std::move(file_paths));
}

records::LibraryDocument ScopedService::update_library_document(
    records::UpdateLibraryDocumentRequest request) const {
  return inner_->update_library_document(std::move(request));
}

void ScopedService::delete_library_document(std::string library_document_id,
                                            std::optional<std::string> expected_updated_at) const {
  inner_->delete_library_document(std::move(library_document_id), std::move(expected_updated_at));
}

std::vector<records::LibraryDocument> ScopedService::list_patient_library_documents(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_patient_library_documents(std::move(patient_id));
}

void ScopedService::link_library_document(std::string library_document_id,
                                          std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  inner_->link_library_document(std::move(library_document_id), std::move(patient_id));
}

void ScopedService::unlink_library_document(std::string library_document_id,
                                            std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  inner_->unlink_library_document(std::move(library_document_id), std::move(patient_id));
}

records::Bytes ScopedService::read_library_file(std::string kind,
                                                std::string stored_filename) const {
  return inner_->read_library_file(std::move(kind), std::move(stored_filename));
}

records::Versioned<std::string> ScopedService::get_library_taxonomy(
    std::string library_document_id) const {
  return inner_->get_library_taxonomy(std::move(library_document_id));
}

void ScopedService::set_library_taxonomy(std::string library_document_id,
                                         std::vector<std::string> node_ids,
                                         std::int64_t expected_version) const {
  inner_->set_library_taxonomy(std::move(library_document_id), std::move(node_ids),
                               std::move(expected_version));
}

std::vector<std::string> ScopedService::search_library_content(std::string query) const {
  return inner_->search_library_content(std::move(query));
}

records::ScenarioImportResult ScopedService::upload_scenario(std::string patient_id,
                                                             std::string scenario_id,
                                                             std::vector<std::string> file_paths,
                                                             std::uint64_t start_position) const {
  ensure_patient_in_scope(patient_id);
  return inner_->upload_scenario(std::move(patient_id), std::move(scenario_id),
                                 std::move(file_paths), std::move(start_position));
}

records::ScenarioImportResult ScopedService::import_with_scenario(
    std::string patient_id, std::string scenario_id, std::vector<std::string> file_paths,
    std::uint64_t start_position, std::map<std::string, std::int64_t> modification_times_ms) const {
  ensure_patient_in_scope(patient_id);
  return inner_->import_with_scenario(std::move(patient_id), std::move(scenario_id),
                                      std::move(file_paths), std::move(start_position),
                                      std::move(modification_times_ms));
}

std::string ScopedService::read_original(std::string patient_id,
                                         std::string stored_filename) const {
  ensure_patient_in_scope(patient_id);
  return inner_->read_original(std::move(patient_id), std::move(stored_filename));
}

records::Bytes ScopedService::read_document_file(std::string patient_id, std::string kind,
                                                 std::string stored_filename) const {
  ensure_patient_in_scope(patient_id);
  return inner_->read_document_file(std::move(patient_id), std::move(kind),
                                    std::move(stored_filename));
}

ModelStream ScopedService::open_model_stream(std::string patient_id,
                                             std::string document_id) const {
  ensure_patient_in_scope(patient_id);
  ensure_document_in_scope(document_id);
  return inner_->open_model_stream(std::move(patient_id), std::move(document_id));
}

void ScopedService::finalize_streamed_import(std::string patient_id,
                                             std::vector<std::string> document_ids) const {
  ensure_patient_in_scope(patient_id);
  ensure_documents_in_scope(document_ids);
  inner_->finalize_streamed_import(std::move(patient_id), std::move(document_ids));
}

std::uint64_t ScopedService::export_original_to_file(std::string patient_id, std::string kind,
                                                     std::string stored_filename,
                                                     std::string destination) const {
  ensure_patient_in_scope(patient_id);
  return inner_->export_original_to_file(std::move(patient_id), std::move(kind),
                                         std::move(stored_filename), std::move(destination));
}

std::optional<records::ExternalCopy> ScopedService::prepare_external_copy(
    std::string patient_id, std::string stored_filename) const {
  ensure_patient_in_scope(patient_id);
  return inner_->prepare_external_copy(std::move(patient_id), std::move(stored_filename));
}

std::optional<records::ExternalCopy> ScopedService::read_library_original(
    std::string stored_filename) const {
  return inner_->read_library_original(std::move(stored_filename));
}

records::Bytes ScopedService::export_patient_package(std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->export_patient_package(std::move(patient_id));
}

records::PatientExportReport ScopedService::export_patient_package_to(
    std::string patient_id, std::string destination) const {
  ensure_patient_in_scope(patient_id);
  return inner_->export_patient_package_to(std::move(patient_id), std::move(destination));
}

records::PatientExportReport ScopedService::export_documents(std::string patient_id,
                                                             std::vector<std::string> document_ids,
                                                             std::string destination) const {
  ensure_patient_in_scope(patient_id);
  ensure_documents_in_scope(document_ids);
  return inner_->export_documents(std::move(patient_id), std::move(document_ids),
                                  std::move(destination));
}

std::vector<records::RelationType> ScopedService::list_relation_types() const {
  return inner_->list_relation_types();
}

records::RelationType ScopedService::create_relation_type(
    records::CreateRelationTypeRequest request) const {
  return inner_->create_relation_type(std::move(request));
}

records::RelationType ScopedService::update_relation_type(
    records::UpdateRelationTypeRequest request) const {
  return inner_->update_relation_type(std::move(request));
}

void ScopedService::delete_relation_type(std::string relation_type_id) const {
  inner_->delete_relation_type(std::move(relation_type_id));
}

records::PatientRelation ScopedService::create_patient_relation(
    records::CreatePatientRelationRequest request) const {
  ensure_patient_in_scope(request.source_patient_id);
  ensure_patient_in_scope(request.target_patient_id);
  return inner_->create_patient_relation(std::move(request));
}

records::Tag ScopedService::create_tag(std::string name, std::string tag_type) const {
  return inner_->create_tag(std::move(name), std::move(tag_type));
}

std::vector<records::Tag> ScopedService::list_tags(std::string tag_type) const {
  return inner_->list_tags(std::move(tag_type));
}

records::Versioned<records::Tag> ScopedService::get_document_tags(std::string document_id) const {
  ensure_document_in_scope(document_id);
  return inner_->get_document_tags(std::move(document_id));
}

void ScopedService::assign_document_tags(std::string document_id, std::vector<std::string> tag_ids,
                                         std::int64_t expected_version) const {
  ensure_document_in_scope(document_id);
  inner_->assign_document_tags(std::move(document_id), std::move(tag_ids),
                               std::move(expected_version));
}

records::Versioned<records::Tag> ScopedService::list_patient_tags(std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_patient_tags(std::move(patient_id));
}

void ScopedService::assign_patient_tags(std::string patient_id, std::vector<std::string> tag_ids,
                                        std::int64_t expected_version) const {
  ensure_patient_in_scope(patient_id);
  inner_->assign_patient_tags(std::move(patient_id), std::move(tag_ids),
                              std::move(expected_version));
}

records::ClinicConfig ScopedService::get_clinic_config() const {
  return inner_->get_clinic_config();
}

records::DataVolumeSpace ScopedService::get_data_volume_space() const {
  return inner_->get_data_volume_space();
}

std::vector<records::TaxNode> ScopedService::get_taxonomy_tree() const {
  return inner_->get_taxonomy_tree();
}

records::TaxNode ScopedService::create_taxonomy_root(std::string name, std::string scope) const {
  return inner_->create_taxonomy_root(std::move(name), std::move(scope));
}

records::TaxNode ScopedService::create_taxonomy_node(std::string parent_id, std::string name,
                                                     bool fdi_enabled) const {
  return inner_->create_taxonomy_node(std::move(parent_id), std::move(name),
                                      std::move(fdi_enabled));
}

void ScopedService::rename_taxonomy_node(std::string node_id, std::string new_name,
                                         std::int64_t expected_version) const {
  inner_->rename_taxonomy_node(std::move(node_id), std::move(new_name),
                               std::move(expected_version));
}

void ScopedService::set_taxonomy_node_fdi(std::string node_id, bool enabled,
                                          std::int64_t expected_version) const {
  inner_->set_taxonomy_node_fdi(std::move(node_id), std::move(enabled),
                                std::move(expected_version));
}

void ScopedService::move_taxonomy_node(std::string node_id, std::string new_parent_id,
                                       std::int64_t expected_version) const {
  inner_->move_taxonomy_node(std::move(node_id), std::move(new_parent_id),
                             std::move(expected_version));
}

void ScopedService::reorder_taxonomy_nodes(std::string parent_id,
                                           std::vector<std::string> ordered_ids,
                                           std::int64_t expected_version) const {
  inner_->reorder_taxonomy_nodes(std::move(parent_id), std::move(ordered_ids),
                                 std::move(expected_version));
}

void ScopedService::delete_taxonomy_node(std::string node_id, std::int64_t expected_version) const {
  inner_->delete_taxonomy_node(std::move(node_id), std::move(expected_version));
}

records::Versioned<records::NodeSelection> ScopedService::get_patient_taxonomy(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->get_patient_taxonomy(std::move(patient_id));
}

void ScopedService::set_patient_taxonomy(std::string patient_id,
                                         std::vector<records::NodeSelection> selections,
                                         std::int64_t expected_version) const {
  ensure_patient_in_scope(patient_id);
  inner_->set_patient_taxonomy(std::move(patient_id), std::move(selections),
                               std::move(expected_version));
}

records::Versioned<std::string> ScopedService::get_document_taxonomy(
    std::string document_id) const {
  ensure_document_in_scope(document_id);
  return inner_->get_document_taxonomy(std::move(document_id));
}

void ScopedService::set_document_taxonomy(std::string document_id,
                                          std::vector<std::string> node_ids,
                                          std::int64_t expected_version) const {
  ensure_document_in_scope(document_id);
  inner_->set_document_taxonomy(std::move(document_id), std::move(node_ids),
                                std::move(expected_version));
}

std::vector<records::MilestoneOverride> ScopedService::list_milestone_overrides(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_milestone_overrides(std::move(patient_id));
}

void ScopedService::clear_milestone_override(std::string patient_id, std::string node_id,
                                             std::string role) const {
  ensure_patient_in_scope(patient_id);
  inner_->clear_milestone_override(std::move(patient_id), std::move(node_id), std::move(role));
}

std::vector<records::CustomFieldDefinition> ScopedService::list_custom_fields(
    std::string scope) const {
  return inner_->list_custom_fields(std::move(scope));
}

records::CustomFieldDefinition ScopedService::create_custom_field(
    records::CreateCustomFieldRequest request) const {
  return inner_->create_custom_field(std::move(request));
}

records::CustomFieldDefinition ScopedService::update_custom_field(
    records::UpdateCustomFieldRequest request) const {
  return inner_->update_custom_field(std::move(request));
}

void ScopedService::delete_custom_field(std::string field_id, std::int64_t expected_version) const {
  inner_->delete_custom_field(std::move(field_id), std::move(expected_version));
}

records::Versioned<records::CustomFieldValue> ScopedService::get_patient_custom_fields(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->get_patient_custom_fields(std::move(patient_id));
}

void ScopedService::set_patient_custom_fields(std::string patient_id,
                                              std::vector<records::CustomFieldValue> values,
                                              std::int64_t expected_version) const {
  ensure_patient_in_scope(patient_id);
  inner_->set_patient_custom_fields(std::move(patient_id), std::move(values),
                                    std::move(expected_version));
}

std::vector<records::TimeCategory> ScopedService::get_time_categories() const {
  return inner_->get_time_categories();
}

records::TimeCategory ScopedService::create_time_category(std::string name) const {
  return inner_->create_time_category(std::move(name));
}

void ScopedService::rename_time_category(std::string category_id, std::string name) const {
  inner_->rename_time_category(std::move(category_id), std::move(name));
}

void ScopedService::delete_time_category(std::string category_id) const {
  inner_->delete_time_category(std::move(category_id));
}

void ScopedService::set_time_category_nodes(std::string category_id,
                                            std::vector<std::string> node_ids) const {
  inner_->set_time_category_nodes(std::move(category_id), std::move(node_ids));
}

records::TimeAssignResult ScopedService::assign_patient_time(std::string patient_id,
                                                             std::string category_id,
                                                             bool reinitialize) const {
  ensure_patient_in_scope(patient_id);
  return inner_->assign_patient_time(std::move(patient_id), std::move(category_id),
                                     std::move(reinitialize));
}

std::vector<records::DocumentTimeTag> ScopedService::get_patient_time_tags(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->get_patient_time_tags(std::move(patient_id));
}

void ScopedService::create_taxonomy_snapshot(std::optional<std::string> label,
                                             std::optional<std::string> created_by) const {
  inner_->create_taxonomy_snapshot(std::move(label), std::move(created_by));
}

std::vector<records::SnapshotSummary> ScopedService::list_taxonomy_snapshots() const {
  return inner_->list_taxonomy_snapshots();
}

void ScopedService::restore_taxonomy_snapshot(std::string snapshot_id) const {
  inner_->restore_taxonomy_snapshot(std::move(snapshot_id));
}

std::vector<records::ImportScenario> ScopedService::list_scenarios() const {
  return inner_->list_scenarios();
}

records::ImportScenario ScopedService::get_scenario(std::string scenario_id) const {
  return inner_->get_scenario(std::move(scenario_id));
}

records::ImportScenario ScopedService::create_scenario(
    std::string name, std::vector<records::CreatePositionRequest> positions) const {
  return inner_->create_scenario(std::move(name), std::move(positions));
}

records::ImportScenario ScopedService::update_scenario(
    std::string scenario_id, std::string name,
    std::vector<records::CreatePositionRequest> positions, std::string expected_updated_at) const {
  return inner_->update_scenario(std::move(scenario_id), std::move(name), std::move(positions),
                                 std::move(expected_updated_at));
}

void ScopedService::delete_scenario(std::string scenario_id,
                                    std::optional<std::string> expected_updated_at) const {
  inner_->delete_scenario(std::move(scenario_id), std::move(expected_updated_at));
}

records::AuditSearchResponse ScopedService::search_audit_log(
    records::AuditSearchRequest request) const {
  refuse_if_group_restricted();
  return inner_->search_audit_log(std::move(request));
}

std::string ScopedService::rename_username(std::string user_id, std::string expected_username,
                                           std::string username, std::string password) const {
  return inner_->rename_username(std::move(user_id), std::move(expected_username),
                                 std::move(username), std::move(password));
}

std::vector<records::UserSummary> ScopedService::list_users() const { return inner_->list_users(); }

records::UserSummary ScopedService::create_user(std::string username, std::string password,
                                                std::string role,
                                                records::SessionSettings session_settings) const {
  return inner_->create_user(std::move(username), std::move(password), std::move(role),
                             std::move(session_settings));
}

records::SessionSettingsChange ScopedService::set_user_session_settings(
    std::string user_id, records::SessionSettings settings, std::string expected_updated_at) const {
  return inner_->set_user_session_settings(std::move(user_id), std::move(settings),
                                           std::move(expected_updated_at));
}

records::SessionSettingsChange ScopedService::set_role_session_settings(
    std::string role_id, records::SessionSettings settings, std::string expected_updated_at) const {
  return inner_->set_role_session_settings(std::move(role_id), std::move(settings),
                                           std::move(expected_updated_at));
}

records::GeneralSessionSettings ScopedService::get_general_session_settings() const {
  return inner_->get_general_session_settings();
}

records::SessionSettingsChange ScopedService::set_general_session_settings(
    records::GeneralSessionSettings settings) const {
  return inner_->set_general_session_settings(std::move(settings));
}

std::optional<records::EffectiveSessionSettings> ScopedService::refresh_session_settings(
    std::string user_id) const {
  return inner_->refresh_session_settings(std::move(user_id));
}

void ScopedService::update_user_role(std::string user_id, std::string role,
                                     std::string expected_updated_at) const {
  inner_->update_user_role(std::move(user_id), std::move(role), std::move(expected_updated_at));
}

void ScopedService::reset_user_password(std::string user_id, std::string new_password,
                                        std::string expected_updated_at) const {
  inner_->reset_user_password(std::move(user_id), std::move(new_password),
                              std::move(expected_updated_at));
}

void ScopedService::delete_user(std::string user_id,
                                std::optional<std::string> expected_updated_at) const {
  inner_->delete_user(std::move(user_id), std::move(expected_updated_at));
}

std::vector<records::RoleRecord> ScopedService::list_roles() const { return inner_->list_roles(); }

records::RoleRecord ScopedService::create_role(std::string acting_role_id, std::string name,
                                               std::vector<std::string> permissions) const {
  return inner_->create_role(std::move(acting_role_id), std::move(name), std::move(permissions));
}

records::RoleRecord ScopedService::update_role(std::string acting_role_id, std::string role_id,
                                               std::optional<std::string> name,
                                               std::optional<std::vector<std::string>> permissions,
                                               std::string expected_updated_at) const {
  return inner_->update_role(std::move(acting_role_id), std::move(role_id), std::move(name),
                             std::move(permissions), std::move(expected_updated_at));
}

void ScopedService::delete_role(std::string acting_role_id, std::string role_id) const {
  inner_->delete_role(std::move(acting_role_id), std::move(role_id));
}

std::vector<std::string> ScopedService::get_session_permissions(std::string role_id) const {
  return inner_->get_session_permissions(std::move(role_id));
}

records::AuthOutcome ScopedService::authenticate(std::optional<std::string> username,
                                                 std::string password,
                                                 std::optional<std::string> totp_code) const {
  return inner_->authenticate(std::move(username), std::move(password), std::move(totp_code));
}

records::AuthOutcome ScopedService::authenticate_remote(std::optional<std::string> username,
                                                        std::string password,
                                                        std::optional<std::string> totp_code,
                                                        bool require_mfa_enrollment) const {
  return inner_->authenticate_remote(std::move(username), std::move(password), std::move(totp_code),
                                     std::move(require_mfa_enrollment));
}

bool ScopedService::verify_password_for(std::optional<std::string> username,
                                        std::string password) const {
  return inner_->verify_password_for(std::move(username), std::move(password));
}

void ScopedService::logout() const { inner_->logout(); }

records::MfaEnrollment ScopedService::mfa_begin_enrollment(std::string user_id) const {
  return inner_->mfa_begin_enrollment(std::move(user_id));
}

void ScopedService::mfa_confirm_enrollment(std::string user_id, std::string code) const {
  inner_->mfa_confirm_enrollment(std::move(user_id), std::move(code));
}

void ScopedService::mfa_disable(std::string user_id) const {
  inner_->mfa_disable(std::move(user_id));
}

std::vector<records::DocumentTemplate> ScopedService::list_templates() const {
  return inner_->list_templates();
}

records::DocumentTemplate ScopedService::get_template(std::string template_id) const {
  return inner_->get_template(std::move(template_id));
}

records::DocumentTemplate ScopedService::create_template(records::CreateTemplateRequest request,
                                                         std::string source_path) const {
  return inner_->create_template(std::move(request), std::move(source_path));
}

records::DocumentTemplate ScopedService::update_template(
    records::UpdateTemplateRequest request, std::optional<std::string> source_path) const {
  return inner_->update_template(std::move(request), std::move(source_path));
}

void ScopedService::delete_template(std::string template_id, std::int64_t expected_version) const {
  inner_->delete_template(std::move(template_id), std::move(expected_version));
}

records::Bytes ScopedService::get_template_file(std::string template_id,
                                                std::int64_t version) const {
  return inner_->get_template_file(std::move(template_id), std::move(version));
}

std::vector<records::ResolvedImage> ScopedService::resolve_template_images(
    std::string patient_id, std::vector<records::ResolveSlot> slots) const {
  ensure_patient_in_scope(patient_id);
  return inner_->resolve_template_images(std::move(patient_id), std::move(slots));
}

records::Document ScopedService::save_generated_document(std::string patient_id,
                                                         std::string file_name,
                                                         records::Bytes content,
                                                         std::vector<std::string> node_ids) const {
  ensure_patient_in_scope(patient_id);
  return inner_->save_generated_document(std::move(patient_id), std::move(file_name),
                                         std::move(content), std::move(node_ids));
}

records::Document ScopedService::generate_template_document(std::string patient_id,
                                                            std::string file_name,
                                                            records::Bytes content,
                                                            std::vector<std::string> node_ids,
                                                            std::string document_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->generate_template_document(std::move(patient_id), std::move(file_name),
                                            std::move(content), std::move(node_ids),
                                            std::move(document_id));
}

records::ScreenshotTemplatesWithDigest ScopedService::get_screenshot_templates() const {
  return inner_->get_screenshot_templates();
}

records::Bytes ScopedService::get_template_background(std::string file_name) const {
  return inner_->get_template_background(std::move(file_name));
}

records::ScreenshotTemplatesSaved ScopedService::set_screenshot_templates(
    records::ScreenshotTemplateCollection collection,
    std::optional<std::string> expected_digest) const {
  return inner_->set_screenshot_templates(std::move(collection), std::move(expected_digest));
}

records::ScreenshotTemplatesSaved ScopedService::import_screenshot_templates(
    records::ScreenshotTemplateCollection collection, std::optional<std::string> expected_digest,
    ScreenshotImportStep step) const {
  return inner_->import_screenshot_templates(std::move(collection), std::move(expected_digest),
                                             std::move(step));
}

records::BackgroundReclaim ScopedService::reclaim_unreferenced_backgrounds(
    std::chrono::nanoseconds min_age) const {
  return inner_->reclaim_unreferenced_backgrounds(std::move(min_age));
}

std::string ScopedService::save_template_edits(std::string template_id) const {
  return inner_->save_template_edits(std::move(template_id));
}

records::DocumentTemplate ScopedService::get_template_edit_state(
    std::string template_id, std::int64_t expected_version) const {
  return inner_->get_template_edit_state(std::move(template_id), std::move(expected_version));
}

void ScopedService::release_template_edit_copy(std::string template_id) const {
  inner_->release_template_edit_copy(std::move(template_id));
}

void ScopedService::discard_template_edits(std::string template_id) const {
  inner_->discard_template_edits(std::move(template_id));
}

records::Bytes ScopedService::get_template_sync_status(std::string template_id) const {
  return inner_->get_template_sync_status(std::move(template_id));
}

std::vector<records::TemplateSyncEntry> ScopedService::read_staged_template_file(bool send) const {
  return inner_->read_staged_template_file(std::move(send));
}

void ScopedService::store_screenshot_background(std::string file_name,
                                                records::Bytes content) const {
  inner_->store_screenshot_background(std::move(file_name), std::move(content));
}

bool ScopedService::delete_screenshot_background(std::string file_name) const noexcept {
  return inner_->delete_screenshot_background(std::move(file_name));
}

records::DocumentTemplate ScopedService::update_template_file(
    records::CreateTemplateRequest request, records::Bytes content) const {
  return inner_->update_template_file(std::move(request), std::move(content));
}

records::DocumentTemplate ScopedService::create_template_from_data(
    records::CreateTemplateRequest request, records::Bytes content, std::string template_id) const {
  return inner_->create_template_from_data(std::move(request), std::move(content),
                                           std::move(template_id));
}

void ScopedService::update_template_config(records::CreateTemplateRequest request) const {
  inner_->update_template_config(std::move(request));
}

void ScopedService::update_template_slots(records::UpdateTemplateRequest request) const {
  inner_->update_template_slots(std::move(request));
}

void ScopedService::commit_template_edit(std::string template_id) const {
  inner_->commit_template_edit(std::move(template_id));
}

std::optional<std::string> ScopedService::read_template_package(
    std::string template_id, std::int64_t expected_version) const {
  return inner_->read_template_package(std::move(template_id), std::move(expected_version));
}

records::DocumentTemplate ScopedService::upload_template_edit(
    records::UpdateTemplateRequest request, records::Bytes content) const {
  return inner_->upload_template_edit(std::move(request), std::move(content));
}

void ScopedService::report_document_export(std::string document_id, std::string kind) const {
  ensure_document_in_scope(document_id);
  inner_->report_document_export(std::move(document_id), std::move(kind));
}

std::vector<records::AccessGroup> ScopedService::list_access_groups() const {
  return inner_->list_access_groups();
}

records::AccessGroup ScopedService::create_access_group(
    std::string name, std::optional<std::string> description) const {
  return inner_->create_access_group(std::move(name), std::move(description));
}

records::AccessGroup ScopedService::update_access_group(std::string group_id,
                                                        std::optional<std::string> name,
                                                        records::ClearableText description,
                                                        std::string expected_updated_at) const {
  return inner_->update_access_group(std::move(group_id), std::move(name), std::move(description),
                                     std::move(expected_updated_at));
}

void ScopedService::delete_access_group(std::string group_id) const {
  inner_->delete_access_group(std::move(group_id));
}

records::AccessGroup ScopedService::set_group_users(std::string group_id,
                                                    std::vector<std::string> user_ids) const {
  return inner_->set_group_users(std::move(group_id), std::move(user_ids));
}

std::vector<records::AccessGroup> ScopedService::set_patient_groups(
    std::string patient_id, std::vector<std::string> group_ids) const {
  ensure_patient_in_scope(patient_id);
  return inner_->set_patient_groups(std::move(patient_id), std::move(group_ids));
}

std::vector<records::AccessGroup> ScopedService::list_patient_groups(std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_patient_groups(std::move(patient_id));
}

std::vector<records::AccessGroup> ScopedService::list_user_groups(std::string user_id) const {
  return inner_->list_user_groups(std::move(user_id));
}

std::vector<records::ExternalLink> ScopedService::list_external_links(
    std::string patient_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_external_links(std::move(patient_id));
}

records::ExternalLink ScopedService::link_external_patient(std::string patient_id,
                                                           std::string system, std::string instance,
                                                           std::string external_id,
                                                           std::optional<std::string> label) const {
  ensure_patient_in_scope(patient_id);
  return inner_->link_external_patient(std::move(patient_id), std::move(system),
                                       std::move(instance), std::move(external_id),
                                       std::move(label));
}

std::string ScopedService::unlink_external_patient(std::string patient_id,
                                                   std::string link_id) const {
  ensure_patient_in_scope(patient_id);
  return inner_->unlink_external_patient(std::move(patient_id), std::move(link_id));
}

records::BackupResult ScopedService::create_backup() const {
  refuse_if_group_restricted();
  return inner_->create_backup();
}

std::vector<records::BackupInfo> ScopedService::list_backups() const {
  refuse_if_group_restricted();
  return inner_->list_backups();
}

void ScopedService::restore_backup(std::string backup_name) const {
  refuse_if_group_restricted();
  inner_->restore_backup(std::move(backup_name));
}

records::RestoreVerificationReport ScopedService::verify_backup(
    std::string backup_path, std::optional<std::string> passphrase) const {
  refuse_if_group_restricted();
  return inner_->verify_backup(std::move(backup_path), std::move(passphrase));
}

records::CachedFileRead ScopedService::read_document_file_cached(
    std::string patient_id, std::string kind, std::string stored_filename,
    std::optional<std::string> if_none_match) const {
  ensure_patient_in_scope(patient_id);
  return inner_->read_document_file_cached(std::move(patient_id), std::move(kind),
                                           std::move(stored_filename), std::move(if_none_match));
}

records::DocumentRange ScopedService::read_document_range(std::string patient_id,
                                                          std::string stored_filename,
                                                          std::uint64_t start,
                                                          std::uint64_t end) const {
  ensure_patient_in_scope(patient_id);
  return inner_->read_document_range(std::move(patient_id), std::move(stored_filename),
                                     std::move(start), std::move(end));
}

records::Page<records::Document> ScopedService::list_documents_page(
    std::string patient_id, std::optional<std::string> cursor,
    std::optional<std::uint32_t> limit) const {
  ensure_patient_in_scope(patient_id);
  return inner_->list_documents_page(std::move(patient_id), std::move(cursor), std::move(limit));
}

records::Page<records::LibraryDocument> ScopedService::list_library_documents_page(
    std::optional<std::string> cursor, std::optional<std::uint32_t> limit) const {
  return inner_->list_library_documents_page(std::move(cursor), std::move(limit));
}

std::vector<records::ImportQueueOutcome> ScopedService::import_staged_upload(
    std::string patient_id, std::vector<records::StagedUploadItem> items,
    std::vector<std::string> node_ids, std::optional<std::string> owner_user_id,
    std::optional<std::string> batch_id, bool skip_smart_tags) const {
  ensure_patient_in_scope(patient_id);
  return inner_->import_staged_upload(std::move(patient_id), std::move(items), std::move(node_ids),
                                      std::move(owner_user_id), std::move(batch_id),
                                      std::move(skip_smart_tags));
}

records::ImportResult ScopedService::import_upload_files(
    std::string patient_id, std::vector<records::StagedUploadItem> items,
    std::vector<std::string> node_ids, std::optional<std::string> owner_user_id,
    std::optional<std::string> batch_id, bool skip_smart_tags) const {
  ensure_patient_in_scope(patient_id);
  return inner_->import_upload_files(std::move(patient_id), std::move(items), std::move(node_ids),
                                     std::move(owner_user_id), std::move(batch_id),
                                     std::move(skip_smart_tags));
}

records::Job ScopedService::get_job(std::string job_id, records::JobCaller caller) const {
  ensure_job_in_scope(job_id);
  return inner_->get_job(std::move(job_id), std::move(caller));
}

records::Job ScopedService::cancel_job(std::string job_id, records::JobCaller caller) const {
  ensure_job_in_scope(job_id);
  return inner_->cancel_job(std::move(job_id), std::move(caller));
}

records::Job ScopedService::retry_job(std::string job_id, records::JobCaller caller) const {
  ensure_job_in_scope(job_id);
  return inner_->retry_job(std::move(job_id), std::move(caller));
}

}  // namespace keldrin::service
