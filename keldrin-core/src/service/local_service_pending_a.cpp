// Operations of the local service still to be built (patients, documents, files, searches).
// Each answers an internal error until its body lands.

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

namespace {
[[noreturn]] void not_built() { throw AppError::validation("not built yet"); }
}  // namespace

records::ImportResult LocalService::upload_document_stream(
    std::string, std::vector<std::string>, std::optional<std::vector<std::string>>) const {
  not_built();
}

records::ImportResult LocalService::upload(std::string, std::vector<records::PastedFile>,
                                           std::optional<std::vector<std::string>>) const {
  not_built();
}

bool LocalService::transform_image(std::string, std::string, std::uint16_t, bool, bool) const {
  not_built();
}

std::uint64_t LocalService::transform_images(std::string, std::vector<std::string>, std::uint16_t,
                                             bool, bool) const {
  not_built();
}

void LocalService::crop_image(std::string, std::string, records::CropRegion,
                              std::optional<std::string>) const {
  not_built();
}

void LocalService::restore_original_image(std::string, std::string) const { not_built(); }

std::optional<records::DocumentAnnotations> LocalService::get_document_annotations(
    std::string, std::string) const {
  not_built();
}

records::DocumentAnnotations LocalService::save_document_annotations(
    std::string, std::string, std::string, std::optional<std::string>) const {
  not_built();
}

std::string LocalService::export_annotated_image(std::string, std::string, std::string,
                                                 records::Bytes,
                                                 std::optional<std::vector<std::string>>) const {
  not_built();
}

records::AnnotationSettings LocalService::get_annotation_settings() const { not_built(); }

records::AnnotationObjectCollection LocalService::get_annotation_objects() const { not_built(); }

std::vector<records::ModelGroup> LocalService::list_model_groups(std::string) const { not_built(); }

records::ModelGroup LocalService::save_model_group(records::SaveModelGroupParams) const {
  not_built();
}

void LocalService::delete_model_group(std::string, std::string, std::optional<std::string>) const {
  not_built();
}

records::Bytes LocalService::read_library_file(std::string, std::string) const { not_built(); }

std::string LocalService::read_original(std::string, std::string) const { not_built(); }

records::Bytes LocalService::read_document_file(std::string, std::string, std::string) const {
  not_built();
}

ModelStream LocalService::open_model_stream(std::string, std::string) const { not_built(); }

std::uint64_t LocalService::export_original_to_file(std::string, std::string, std::string,
                                                    std::string) const {
  not_built();
}

std::optional<records::ExternalCopy> LocalService::prepare_external_copy(std::string,
                                                                         std::string) const {
  not_built();
}

std::optional<records::ExternalCopy> LocalService::read_library_original(std::string) const {
  not_built();
}

records::CachedFileRead LocalService::read_document_file_cached(std::string, std::string,
                                                                std::string,
                                                                std::optional<std::string>) const {
  not_built();
}

records::DocumentRange LocalService::read_document_range(std::string, std::string, std::uint64_t,
                                                         std::uint64_t) const {
  not_built();
}

}  // namespace keldrin::service
