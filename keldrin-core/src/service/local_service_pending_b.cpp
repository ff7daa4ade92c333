// Operations of the local service still to be built (library, tags, taxonomy, accounts, jobs,
// backups). Each answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace

std::vector<records::LibraryDocument> LocalService::list_library_documents() const { not_built(); }

records::ImportResult LocalService::upload_library_stream(std::vector<std::string>) const {
  not_built();
}

records::LibraryDocument LocalService::update_library_document(
    records::UpdateLibraryDocumentRequest) const {
  not_built();
}

void LocalService::delete_library_document(std::string, std::optional<std::string>) const {
  not_built();
}

std::vector<records::LibraryDocument> LocalService::list_patient_library_documents(
    std::string) const {
  not_built();
}

void LocalService::link_library_document(std::string, std::string) const { not_built(); }

void LocalService::unlink_library_document(std::string, std::string) const { not_built(); }

records::Versioned<std::string> LocalService::get_library_taxonomy(std::string) const {
  not_built();
}

void LocalService::set_library_taxonomy(std::string, std::vector<std::string>, std::int64_t) const {
  not_built();
}

std::vector<std::string> LocalService::search_library_content(std::string) const { not_built(); }

records::ScenarioImportResult LocalService::upload_scenario(std::string, std::string,
                                                            std::vector<std::string>,
                                                            std::uint64_t) const {
  not_built();
}

records::ScenarioImportResult LocalService::import_with_scenario(
    std::string, std::string, std::vector<std::string>, std::uint64_t,
    std::map<std::string, std::int64_t>) const {
  not_built();
}

records::Bytes LocalService::export_patient_package(std::string) const { not_built(); }

records::Tag LocalService::create_tag(std::string, std::string) const { not_built(); }

std::vector<records::Tag> LocalService::list_tags(std::string) const { not_built(); }

records::Versioned<records::Tag> LocalService::get_document_tags(std::string) const { not_built(); }

void LocalService::assign_document_tags(std::string, std::vector<std::string>, std::int64_t) const {
  not_built();
}

records::Versioned<records::Tag> LocalService::list_patient_tags(std::string) const { not_built(); }

void LocalService::assign_patient_tags(std::string, std::vector<std::string>, std::int64_t) const {
  not_built();
}

records::ClinicConfig LocalService::get_clinic_config() const { not_built(); }

std::vector<records::TaxNode> LocalService::get_taxonomy_tree() const { not_built(); }

records::TaxNode LocalService::create_taxonomy_root(std::string, std::string) const { not_built(); }

records::TaxNode LocalService::create_taxonomy_node(std::string, std::string, bool) const {
  not_built();
}

void LocalService::rename_taxonomy_node(std::string, std::string, std::int64_t) const {
  not_built();
}

void LocalService::set_taxonomy_node_fdi(std::string, bool, std::int64_t) const { not_built(); }

void LocalService::move_taxonomy_node(std::string, std::string, std::int64_t) const { not_built(); }

void LocalService::reorder_taxonomy_nodes(std::string, std::vector<std::string>,
                                          std::int64_t) const {
  not_built();
}

void LocalService::delete_taxonomy_node(std::string, std::int64_t) const { not_built(); }

records::Versioned<records::NodeSelection> LocalService::get_patient_taxonomy(std::string) const {
  not_built();
}

void LocalService::set_patient_taxonomy(std::string, std::vector<records::NodeSelection>,
                                        std::int64_t) const {
  not_built();
}

records::Versioned<std::string> LocalService::get_document_taxonomy(std::string) const {
  not_built();
}

void LocalService::set_document_taxonomy(std::string, std::vector<std::string>,
                                         std::int64_t) const {
  not_built();
}

std::vector<records::CustomFieldDefinition> LocalService::list_custom_fields(std::string) const {
  not_built();
}

records::CustomFieldDefinition LocalService::create_custom_field(
    records::CreateCustomFieldRequest) const {
  not_built();
}

records::CustomFieldDefinition LocalService::update_custom_field(
    records::UpdateCustomFieldRequest) const {
  not_built();
}

void LocalService::delete_custom_field(std::string, std::int64_t) const { not_built(); }

std::vector<records::TimeCategory> LocalService::get_time_categories() const { not_built(); }

records::TimeCategory LocalService::create_time_category(std::string) const { not_built(); }

void LocalService::rename_time_category(std::string, std::string) const { not_built(); }

void LocalService::delete_time_category(std::string) const { not_built(); }

void LocalService::set_time_category_nodes(std::string, std::vector<std::string>) const {
  not_built();
}

records::TimeAssignResult LocalService::assign_patient_time(std::string, std::string, bool) const {
  not_built();
}

std::vector<records::DocumentTimeTag> LocalService::get_patient_time_tags(std::string) const {
  not_built();
}

void LocalService::create_taxonomy_snapshot(std::optional<std::string>,
                                            std::optional<std::string>) const {
  not_built();
}

std::vector<records::SnapshotSummary> LocalService::list_taxonomy_snapshots() const { not_built(); }

void LocalService::restore_taxonomy_snapshot(std::string) const { not_built(); }

std::vector<records::ImportScenario> LocalService::list_scenarios() const { not_built(); }

records::ImportScenario LocalService::get_scenario(std::string) const { not_built(); }

records::ImportScenario LocalService::create_scenario(
    std::string, std::vector<records::CreatePositionRequest>) const {
  not_built();
}

records::ImportScenario LocalService::update_scenario(std::string, std::string,
                                                      std::vector<records::CreatePositionRequest>,
                                                      std::string) const {
  not_built();
}

void LocalService::delete_scenario(std::string, std::optional<std::string>) const { not_built(); }

std::string LocalService::rename_username(std::string, std::string, std::string,
                                          std::string) const {
  not_built();
}

std::vector<records::UserSummary> LocalService::list_users() const { not_built(); }

records::UserSummary LocalService::create_user(std::string, std::string, std::string,
                                               records::SessionSettings) const {
  not_built();
}

void LocalService::update_user_role(std::string, std::string, std::string) const { not_built(); }

void LocalService::reset_user_password(std::string, std::string, std::string) const { not_built(); }

void LocalService::delete_user(std::string, std::optional<std::string>) const { not_built(); }

std::vector<records::RoleRecord> LocalService::list_roles() const { not_built(); }

records::RoleRecord LocalService::create_role(std::string, std::string,
                                              std::vector<std::string>) const {
  not_built();
}

records::RoleRecord LocalService::update_role(std::string, std::string, std::optional<std::string>,
                                              std::optional<std::vector<std::string>>,
                                              std::string) const {
  not_built();
}

void LocalService::delete_role(std::string, std::string) const { not_built(); }

std::vector<std::string> LocalService::get_session_permissions(std::string) const { not_built(); }

records::AuthOutcome LocalService::authenticate(std::optional<std::string>, std::string,
                                                std::optional<std::string>) const {
  not_built();
}

bool LocalService::verify_password_for(std::optional<std::string>, std::string) const {
  not_built();
}

void LocalService::logout() const { not_built(); }

records::MfaEnrollment LocalService::mfa_begin_enrollment(std::string) const { not_built(); }

void LocalService::mfa_confirm_enrollment(std::string, std::string) const { not_built(); }

void LocalService::mfa_disable(std::string) const { not_built(); }

std::vector<records::AccessGroup> LocalService::list_access_groups() const { not_built(); }

records::AccessGroup LocalService::create_access_group(std::string,
                                                       std::optional<std::string>) const {
  not_built();
}

records::AccessGroup LocalService::update_access_group(std::string, std::optional<std::string>,
                                                       records::ClearableText, std::string) const {
  not_built();
}

void LocalService::delete_access_group(std::string) const { not_built(); }

records::AccessGroup LocalService::set_group_users(std::string, std::vector<std::string>) const {
  not_built();
}

std::vector<records::AccessGroup> LocalService::set_patient_groups(std::string,
                                                                   std::vector<std::string>) const {
  not_built();
}

std::vector<records::AccessGroup> LocalService::list_patient_groups(std::string) const {
  not_built();
}

std::vector<records::AccessGroup> LocalService::list_user_groups(std::string) const { not_built(); }

records::BackupResult LocalService::create_backup() const { not_built(); }

std::vector<records::BackupInfo> LocalService::list_backups() const { not_built(); }

void LocalService::restore_backup(std::string) const { not_built(); }

records::RestoreVerificationReport LocalService::verify_backup(std::string,
                                                               std::optional<std::string>) const {
  not_built();
}

std::vector<records::Job> LocalService::wake_job_runner(std::vector<std::string>,
                                                        std::optional<std::uint64_t>) const {
  not_built();
}

records::Job LocalService::get_job(std::string, records::JobCaller) const { not_built(); }

std::vector<records::Job> LocalService::list_my_jobs(records::JobCaller, bool) const {
  not_built();
}

records::Job LocalService::cancel_job(std::string, records::JobCaller) const { not_built(); }

records::Job LocalService::retry_job(std::string, records::JobCaller) const { not_built(); }

}  // namespace keldrin::service
