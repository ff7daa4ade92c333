// New documents from pasted bytes. (Files on this machine's disk: local_service_disk_import.cpp;
// the two import headers cannot share a translation unit.)

#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/persist_bytes.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

records::ImportResult LocalService::import_pasted_files(
    const std::string& patient_id, std::vector<records::PastedFile> files,
    std::optional<std::vector<std::string>> node_ids) const {
  refuse_path_chars(patient_id, "patient_id");
  const storage::FileKeySet* keys = require_file_keys();
  const import::PictureSteps steps = import::default_picture_steps();
  records::ImportResult result;
  std::size_t number = 0;
  for (records::PastedFile& file : files) {
    const std::string label = "pasted file " + std::to_string(++number) + ": ";
    if (file.content.empty()) {
      result.errors.push_back(label + import::kFileIsEmpty);
      continue;
    }
    import::PersistRequest request;
    request.pool = pool_;
    request.data_folder = data_root_;
    request.keys = keys;
    // Files go to the folder named by the canonical id, however the caller wrote it.
    request.patient_id = util::canonical_uuid(patient_id).value_or(patient_id);
    request.bytes = std::move(file.content);
    request.file_name = storage::sanitize_export_file_name(file.file_name);
    if (node_ids) request.node_ids = *node_ids;
    try {
      result.document_ids.push_back(import::persist_bytes(std::move(request), steps).id);
      ++result.imported;
    } catch (const AppError& error) {
      ++result.skipped;
      // A refusal the user can act on is shown as it is; anything else only reaches the log.
      if (error.kind() == ErrorKind::ValidationError) {
        result.errors.push_back(label + error.message());
      } else {
        local_service_log()->warn("paste import: could not store pasted file {}: {}", number,
                                  error.text());
        result.errors.push_back(label + "could not be stored");
      }
    }
  }
  // Unlike a batch of import jobs, no job here brought the smart tags up to date, so even one
  // stored file needs the step.
  if (!result.document_ids.empty()) {
    try {
      db::tag_repository::refresh_smart_tags(
          *pool_, util::canonical_uuid(patient_id).value_or(patient_id), result.document_ids);
    } catch (const AppError& error) {
      local_service_log()->warn("paste import: smart-tag assignment failed: {}", error.text());
      result.errors.emplace_back("smart tag assignment failed");
    }
  }
  return result;
}

records::ImportResult LocalService::upload(std::string patient_id,
                                           std::vector<records::PastedFile> files,
                                           std::optional<std::vector<std::string>> node_ids) const {
  return import_pasted_files(patient_id, std::move(files), std::move(node_ids));
}

}  // namespace keldrin::service
