// Operations of the local service still to be built (session settings, imports and
// exports through jobs). Each answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace

void LocalService::finalize_streamed_import(std::string, std::vector<std::string>) const {
  not_built();
}

records::PatientExportReport LocalService::export_patient_package_to(std::string,
                                                                     std::string) const {
  not_built();
}

records::PatientExportReport LocalService::export_documents(std::string, std::vector<std::string>,
                                                            std::string) const {
  not_built();
}

records::DataVolumeSpace LocalService::get_data_volume_space() const { not_built(); }

std::vector<records::MilestoneOverride> LocalService::list_milestone_overrides(std::string) const {
  not_built();
}

void LocalService::set_milestone_override(std::string, std::string, std::string,
                                          std::optional<std::string>) const {
  not_built();
}

void LocalService::clear_milestone_override(std::string, std::string, std::string) const {
  not_built();
}

records::Versioned<records::CustomFieldValue> LocalService::get_patient_custom_fields(
    std::string) const {
  not_built();
}

void LocalService::set_patient_custom_fields(std::string, std::vector<records::CustomFieldValue>,
                                             std::int64_t) const {
  not_built();
}

records::SessionSettingsChange LocalService::set_user_session_settings(std::string,
                                                                       records::SessionSettings,
                                                                       std::string) const {
  not_built();
}

records::SessionSettingsChange LocalService::set_role_session_settings(std::string,
                                                                       records::SessionSettings,
                                                                       std::string) const {
  not_built();
}

records::GeneralSessionSettings LocalService::get_general_session_settings() const { not_built(); }

records::SessionSettingsChange LocalService::set_general_session_settings(
    records::GeneralSessionSettings) const {
  not_built();
}

}  // namespace keldrin::service
