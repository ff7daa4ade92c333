// Operations of the local service still to be built (library, tags, taxonomy, accounts, jobs,
// backups). Each answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace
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
