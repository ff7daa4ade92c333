// Patient files (.kdx) written to a path the caller chose: the whole patient, or the patient
// with the documents the caller selected. The transfer module builds and writes the file;
// this layer checks the selection and refuses a selection that would export no document.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/transfer/patient_export.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::service {

records::PatientExportReport LocalService::export_patient_package_to(
    std::string patient_id, std::string destination) const {
  const storage::FileKeySet* keys = require_file_keys();
  transfer::ExportBundle bundle =
      transfer::export_patient_file(pool(), data_root(), patient_id, std::nullopt, keys);
  records::PatientExportReport report;
  report.bytes_written = transfer::run_patient_export(std::move(bundle), destination, keys);
  return report;
}

records::PatientExportReport LocalService::export_documents(std::string patient_id,
                                                            std::vector<std::string> document_ids,
                                                            std::string destination) const {
  transfer::check_document_export_selection(document_ids);
  // One id per document however the caller wrote it, so a document named twice (or in
  // another letter case) is exported once.
  std::set<std::string> distinct;
  for (const std::string& id : document_ids) distinct.insert(*util::canonical_uuid(id));
  const storage::FileKeySet* keys = require_file_keys();
  transfer::ExportBundle bundle = transfer::export_patient_file(
      pool(), data_root(), patient_id, std::vector<std::string>(distinct.begin(), distinct.end()),
      keys);
  const std::uint64_t documents = bundle.manifest.documents.size();
  if (documents == 0) {
    throw AppError::validation(std::string(transfer::kNoSelectedDocumentOfPatient));
  }
  records::PatientExportReport report;
  report.bytes_written = transfer::run_patient_export(std::move(bundle), destination, keys);
  report.documents = documents;
  return report;
}

}  // namespace keldrin::service
