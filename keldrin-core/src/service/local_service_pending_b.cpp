// The operation of the local service still to be built: the in-memory patient package. It needs
// the export plan of the patient-file export; transfer::build_patient_package writes the package
// from that plan. It answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace
records::Bytes LocalService::export_patient_package(std::string) const { not_built(); }

}  // namespace keldrin::service
