// Operations of the local service still to be built (library, tags, taxonomy, accounts, jobs,
// backups). Each answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace
records::Bytes LocalService::export_patient_package(std::string) const { not_built(); }

}  // namespace keldrin::service
