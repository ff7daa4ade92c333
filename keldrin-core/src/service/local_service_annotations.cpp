// Drawing layers over pictures, the clinic's drawing settings and objects, pictures exported
// from a drawing, and groups of 3D models.

#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/document_derivations.hpp"
#include "keldrin/core/documents/drawing_layers.hpp"
#include "keldrin/core/documents/model_groups.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

namespace {

constexpr std::size_t kExportedPictureLimit = 67'108'864;

// A list of texts, or nullopt when the value is anything else.
std::optional<std::vector<std::string>> text_list(const json::Value* value) {
  if (value == nullptr || value->type() != json::Type::Array) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& item : value->items()) {
    if (item.type() != json::Type::String) return std::nullopt;
    texts.push_back(item.as_string());
  }
  return texts;
}

// The stored settings; a text that does not read as them gives the defaults.
records::AnnotationSettings parse_annotation_settings(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    const json::Value value = json::parse(*text);
    if (value.type() != json::Type::Object) return {};
    auto node_ids = text_list(value.find("exportNodeIds"));
    auto colors = text_list(value.find("paletteColors"));
    if (!node_ids || !colors) return {};
    return {std::move(*node_ids), std::move(*colors)};
  } catch (const json::ReadError&) {
    return {};
  }
}

}  // namespace

// ---- Drawing layers ----

std::optional<records::DocumentAnnotations> LocalService::get_document_annotations(
    std::string patient_id, std::string document_id) const {
  refuse_path_chars(patient_id, "patient_id");
  return db::annotation_repository::get(pool_, document_id, patient_id);
}

records::DocumentAnnotations LocalService::save_document_annotations(
    std::string patient_id, std::string document_id, std::string payload,
    std::optional<std::string> expected_updated_at) const {
  refuse_path_chars(patient_id, "patient_id");
  std::optional<std::string_view> expected;
  if (expected_updated_at) expected = *expected_updated_at;
  return db::annotation_repository::save(pool_, document_id, patient_id, payload, expected, clock_);
}

records::AnnotationSettings LocalService::get_annotation_settings() const {
  return parse_annotation_settings(
      config::get_config_value(*pool_, config::kAnnotationSettingsKey));
}

records::AnnotationObjectCollection LocalService::get_annotation_objects() const {
  return config::parse_annotation_objects(
      config::get_config_value(*pool_, config::kAnnotationObjectsKey));
}

std::string LocalService::export_annotated_image(
    std::string patient_id, std::string source_document_id, std::string file_name,
    records::Bytes picture, std::optional<std::vector<std::string>> node_ids) const {
  refuse_path_chars(patient_id, "patient_id");
  util::CleanFileName cleaned = util::clean_file_name(file_name);
  if (!cleaned.ok()) throw AppError::validation("export file name: " + cleaned.problem);
  if (picture.empty()) throw AppError::validation("the exported picture is empty");
  if (picture.size() > kExportedPictureLimit) {
    throw AppError::validation("the exported picture exceeds the 64 MB limit");
  }
  {
    auto connection = pool_->acquire();
    if (connection.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM documents WHERE id = ? AND patient_id = ?", source_document_id,
            patient_id) == 0) {
      throw AppError::not_found(
          "the picture this drawing was made over is not in this patient's file");
    }
  }
  std::vector<records::PastedFile> files;
  files.push_back({std::move(cleaned.name), std::move(picture)});
  const records::ImportResult result =
      import_pasted_files(patient_id, std::move(files), std::move(node_ids));
  if (result.document_ids.empty()) {
    throw AppError::validation(result.errors.empty() ? "the exported picture could not be imported"
                                                     : result.errors.front());
  }
  const std::string& id = result.document_ids.front();
  try {
    auto connection = pool_->acquire();
    connection.execute(
        "UPDATE documents SET document_date = (SELECT document_date FROM documents WHERE id = ?) "
        "WHERE id = ? AND EXISTS (SELECT 1 FROM documents WHERE id = ?)",
        source_document_id, id, source_document_id);
  } catch (const AppError& error) {
    local_service_log()->warn("drawing export: source date not inherited: {}", error.what());
  }
  try {
    db::derivation_repository::record(pool_, id, source_document_id, patient_id, "drawing", clock_);
  } catch (const AppError& error) {
    local_service_log()->warn("drawing export: provenance edge not recorded: {}", error.what());
  }
  return id;
}

// ---- Model groups: the repository owns members, quotas and versions ----

std::vector<records::ModelGroup> LocalService::list_model_groups(std::string patient_id) const {
  refuse_path_chars(patient_id, "patient_id");
  return db::model_group_repository::list(*pool_, patient_id);
}

records::ModelGroup LocalService::save_model_group(records::SaveModelGroupParams params) const {
  refuse_path_chars(params.patient_id, "patient_id");
  return db::model_group_repository::save(*pool_, params);
}

void LocalService::delete_model_group(std::string patient_id, std::string group_id,
                                      std::optional<std::string> expected_updated_at) const {
  refuse_path_chars(patient_id, "patient_id");
  db::model_group_repository::remove(*pool_, patient_id, group_id, expected_updated_at);
}

}  // namespace keldrin::service
