#include "keldrin/core/service/clinic_service.hpp"

#include <utility>

#include "keldrin/core/app_error.hpp"

namespace keldrin::service {

// The bodies below serve implementations that cannot offer an operation (a networked
// client) or for which doing nothing is the whole answer. None of them may reach the
// network, the database or a file: a client relies on them answering with the host
// unreachable.

ClinicService::~ClinicService() = default;

void ClinicService::record_patient_access(std::string, std::optional<std::string>) const {}

std::vector<records::RecentPatientAccess> ClinicService::list_recent_patient_access(
    std::optional<std::string>) const {
  return {};
}

records::ImportResult ClinicService::import_files_for_patient(
    std::string patient_id, std::vector<std::string> file_paths,
    std::optional<std::vector<std::string>> node_ids, records::ImportOptions) const {
  return upload_document_stream(std::move(patient_id), std::move(file_paths), std::move(node_ids));
}

void ClinicService::restore_original_image(std::string, std::string) const {
  throw AppError::validation(kRestoreOriginalHostOnlyMessage);
}

bool ClinicService::document_has_backup(std::string, std::string) const { return false; }

records::ScenarioImportResult ClinicService::import_with_scenario(
    std::string patient_id, std::string scenario_id, std::vector<std::string> file_paths,
    std::uint64_t start_position, std::map<std::string, std::int64_t>) const {
  return upload_scenario(std::move(patient_id), std::move(scenario_id), std::move(file_paths),
                         start_position);
}

records::Bytes ClinicService::export_patient_package(std::string) const {
  throw AppError::validation(kInMemoryExportUnavailableMessage);
}

std::vector<records::TimeCategory> ClinicService::get_time_categories() const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

records::TimeCategory ClinicService::create_time_category(std::string) const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

void ClinicService::rename_time_category(std::string, std::string) const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

void ClinicService::delete_time_category(std::string) const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

void ClinicService::set_time_category_nodes(std::string, std::vector<std::string>) const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

records::TimeAssignResult ClinicService::assign_patient_time(std::string, std::string, bool) const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

std::vector<records::DocumentTimeTag> ClinicService::get_patient_time_tags(std::string) const {
  throw AppError::validation(kTimeTagsHostOnlyMessage);
}

std::optional<records::EffectiveSessionSettings> ClinicService::refresh_session_settings(
    std::string) const {
  return std::nullopt;
}

records::AuthOutcome ClinicService::authenticate_remote(std::optional<std::string> username,
                                                        std::string password,
                                                        std::optional<std::string> totp_code,
                                                        bool require_mfa_enrollment) const {
  // Enrolment can only be checked where the accounts live; refusing here keeps an
  // unenrolled account from signing in remotely through an implementation that cannot
  // tell.
  if (require_mfa_enrollment) throw AppError::authentication(kRemoteMfaEnrollmentRequiredMessage);
  return authenticate(std::move(username), std::move(password), std::move(totp_code));
}

void ClinicService::logout() const {}

records::Document ClinicService::generate_template_document(std::string, std::string,
                                                            records::Bytes,
                                                            std::vector<std::string>,
                                                            std::string) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

records::ScreenshotTemplatesSaved ClinicService::import_screenshot_templates(
    records::ScreenshotTemplateCollection, std::optional<std::string>, ScreenshotImportStep) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

records::BackgroundReclaim ClinicService::reclaim_unreferenced_backgrounds(
    std::chrono::nanoseconds) const {
  return {};
}

void ClinicService::store_screenshot_background(std::string, records::Bytes) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

bool ClinicService::delete_screenshot_background(std::string) const noexcept { return false; }

records::DocumentTemplate ClinicService::create_template_from_data(records::CreateTemplateRequest,
                                                                   records::Bytes,
                                                                   std::string) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

void ClinicService::update_template_config(records::CreateTemplateRequest) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

void ClinicService::update_template_slots(records::UpdateTemplateRequest) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

void ClinicService::commit_template_edit(std::string) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

std::optional<std::string> ClinicService::read_template_package(std::string, std::int64_t) const {
  throw AppError::validation(kTemplateOperationUnavailableMessage);
}

void ClinicService::report_document_export(std::string, std::string) const {}

records::RestoreVerificationReport ClinicService::verify_backup(std::string,
                                                                std::optional<std::string>) const {
  throw AppError::validation(kVerifyBackupHostOnlyMessage);
}

std::vector<records::ImportQueueOutcome> ClinicService::import_staged_upload(
    std::string, std::vector<records::StagedUploadItem>, std::vector<std::string>,
    std::optional<std::string>, std::optional<std::string>, bool) const {
  throw AppError::validation(kHostOnlyOperationMessage);
}

records::ImportResult ClinicService::import_upload_files(std::string,
                                                         std::vector<records::StagedUploadItem>,
                                                         std::vector<std::string>,
                                                         std::optional<std::string>,
                                                         std::optional<std::string>, bool) const {
  throw AppError::validation(kHostOnlyOperationMessage);
}

std::vector<records::Job> ClinicService::wake_job_runner(std::vector<std::string>,
                                                         std::optional<std::uint64_t>) const {
  throw AppError::validation(kHostOnlyOperationMessage);
}

}  // namespace keldrin::service
