// Operations of the local service still to be built (templates, screenshot layouts and
// template edit copies). Each answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace

std::vector<records::ResolvedImage> LocalService::resolve_template_images(
    std::string, std::vector<records::ResolveSlot>) const {
  not_built();
}

records::Document LocalService::save_generated_document(std::string, std::string, records::Bytes,
                                                        std::vector<std::string>) const {
  not_built();
}

std::vector<records::TemplateSyncEntry> LocalService::read_staged_template_file(bool) const {
  not_built();
}

}  // namespace keldrin::service
