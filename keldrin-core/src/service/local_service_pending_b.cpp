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

void LocalService::restore_taxonomy_snapshot(std::string) const { not_built(); }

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
