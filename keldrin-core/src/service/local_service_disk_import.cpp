// New documents from files on this machine's disk.

#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/direct_import.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

records::ImportResult LocalService::upload_document_stream(
    std::string patient_id, std::vector<std::string> file_paths,
    std::optional<std::vector<std::string>> node_ids) const {
  refuse_path_chars(patient_id, "patient_id");
  // NotFound before any file is read; the stored id, not the caller's spelling of it, names
  // the folder the files go to.
  const records::Patient patient = db::patient_repository::get(pool_, patient_id);
  import::DirectImportContext context;
  context.storage_root = data_root_;
  context.keys = require_file_keys();
  context.pool = pool_;
  import::ImportFilesRequest request;
  request.patient_id = patient.id;
  request.file_paths = std::move(file_paths);
  if (node_ids) request.node_ids = std::move(*node_ids);
  return import::import_files_from_disk(context, request);
}

}  // namespace keldrin::service
