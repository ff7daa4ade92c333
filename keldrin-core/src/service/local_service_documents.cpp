// The records of patient documents: listing, changing, deleting with the stored files, and
// the derivations between them.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/document_derivations.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/image_edit.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

struct StoredFileEntry {
  fs::path path;
  const char* label;
  bool expected;
};

std::vector<StoredFileEntry> stored_files_of(const fs::path& patient_dir,
                                             const records::Document& document) {
  std::vector<StoredFileEntry> entries;
  entries.push_back({patient_dir / "originals" / document.stored_filename, "file", true});
  entries.push_back(
      {import::pristine_copy_path(patient_dir / "originals", document.stored_filename),
       "the original backup copy", false});
  if (document.thumbnail_filename) {
    entries.push_back(
        {patient_dir / "thumbnails" / *document.thumbnail_filename, "thumbnail", true});
  }
  entries.push_back({patient_dir / "previews" / import::preview_file_name(document.stored_filename),
                     "preview", document.preview_state == db::kPreviewPresent});
  return entries;
}

}  // namespace

records::Document LocalService::owned_document(std::string_view patient_id,
                                               std::string_view document_id) const {
  refuse_path_chars(patient_id, "patient_id");
  const std::string id = parse_uuid_or_refuse(document_id);
  records::Document document = db::document_repository::get(pool_, id);
  if (document.patient_id != patient_id) {
    throw AppError::validation("patient_id does not match document owner");
  }
  return document;
}

std::vector<records::Document> LocalService::list_documents(std::string patient_id) const {
  return db::document_repository::list_for_patient(pool_, patient_id);
}

records::Document LocalService::update_document(records::UpdateDocumentRequest request) const {
  return db::document_repository::update(pool_, request, clock_);
}

void LocalService::delete_document(std::string document_id, std::string patient_id,
                                   std::optional<std::string> expected_updated_at) const {
  const records::Document document = owned_document(patient_id, document_id);
  db::document_repository::remove(pool_, document.id, expected_updated_at);

  std::vector<std::string> failures;
  for (const StoredFileEntry& entry :
       stored_files_of(patient_folder(data_root_, document.patient_id), document)) {
    bool absent = false;
    const RemovalOutcome outcome =
        remove_with_retries([&] { absent = !platform::remove_file(entry.path); });
    if (!outcome.removed) {
      failures.push_back(outcome.last_error_kind);
    } else if (absent && entry.expected) {
      local_service_log()->warn("delete_document: {} was already absent document={}", entry.label,
                                document.id);
    } else if (absent) {
      local_service_log()->debug("delete_document: no {} to remove document={}", entry.label,
                                 document.id);
    }
  }
  if (failures.empty()) return;
  local_service_log()->warn(
      "delete_document: the document was deleted but a file could not be removed; recorded as a "
      "partial deletion document={} class={} files={}",
      document_id, failures.front(), failures.size());
  append_partial_audit(*pool_, "document", document_id, document.patient_id,
                       "PARTIAL: document record deleted but " + std::to_string(failures.size()) +
                           " of its files could not be removed (" + failures.front() + " after " +
                           std::to_string(kRemovalAttempts) +
                           " attempts); they remain on disk and are no longer reachable from the "
                           "app");
}

bool LocalService::document_has_backup(std::string patient_id, std::string document_id) const {
  const records::Document document = owned_document(patient_id, document_id);
  std::error_code error;
  const auto status =
      fs::status(import::pristine_copy_path(patient_folder(data_root_, patient_id) / "originals",
                                            document.stored_filename),
                 error);
  return !error && fs::exists(status);
}

std::vector<records::DocumentDerivation> LocalService::list_document_derivations(
    std::string patient_id) const {
  refuse_path_chars(patient_id, "patient_id");
  return db::derivation_repository::list_for_patient(pool_, patient_id);
}

}  // namespace keldrin::service
