// Patient files (.kdx): the whole patient built in memory for a caller that wants the bytes, or
// written to a path the caller chose, whole or with the documents the caller selected. The transfer
// module checks the selection, builds and writes the file; the service adds the file key and, for a
// selection, the number of documents the file holds.

#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/transfer/patient_export.hpp"

namespace keldrin::service {

records::Bytes LocalService::export_patient_package(std::string patient_id) const {
  return transfer::export_patient_package(pool(), data_root(), patient_id, require_file_keys());
}

records::PatientExportReport LocalService::export_patient_package_to(
    std::string patient_id, std::string destination) const {
  records::PatientExportReport report;
  report.bytes_written = transfer::export_patient_package_to(pool(), data_root(), patient_id,
                                                             destination, require_file_keys());
  return report;
}

records::PatientExportReport LocalService::export_documents(std::string patient_id,
                                                            std::vector<std::string> document_ids,
                                                            std::string destination) const {
  // The selection is refused before the file key is asked for: a bad request says so first.
  transfer::check_document_export_selection(document_ids);
  const storage::FileKeySet* keys = require_file_keys();
  transfer::ExportBundle bundle =
      transfer::build_selected_export(pool(), data_root(), patient_id, document_ids, keys);
  records::PatientExportReport report;
  report.documents = bundle.manifest.documents.size();
  report.bytes_written = transfer::run_patient_export(std::move(bundle), destination, keys);
  return report;
}

}  // namespace keldrin::service
