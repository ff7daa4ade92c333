// The practice library and the scenario imports: thin bodies over the library repository,
// the library and scenario imports of the import pipeline and the taxonomy tagging, plus the
// deletion, which removes the stored files after the row and reports files that stay.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/import/scenario_import.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "service/local_service_frame.hpp"

namespace keldrin::service {
namespace {

// The last millisecond of the year 9999: a capture time past it cannot be written as a
// four-digit year, so the file's own time is used instead.
constexpr std::int64_t kCaptureTimeEnd = 253'402'300'800'000;

}  // namespace

std::vector<records::LibraryDocument> LocalService::list_library_documents() const {
  return db::library_repository::list(pool());
}

records::ImportResult LocalService::upload_library_stream(
    std::vector<std::string> file_paths) const {
  import::LibraryImportRequest request;
  request.pool = pool_ptr();
  request.data_folder = data_root();
  request.keys = require_file_keys();
  request.source_paths = std::move(file_paths);
  request.free_space = storage::free_space_query;
  request.in_memory_limit = import::kLibraryInMemoryLimit;
  return import::import_library_files(request, import::default_library_steps());
}

records::LibraryDocument LocalService::update_library_document(
    records::UpdateLibraryDocumentRequest request) const {
  return db::library_repository::update(pool(), request);
}

void LocalService::delete_library_document(std::string library_document_id,
                                           std::optional<std::string> expected_updated_at) const {
  const std::string id = parse_uuid_or_refuse(library_document_id);
  const records::LibraryDocument record = db::library_repository::get(pool(), id);
  db::library_repository::remove(pool(), id, expected_updated_at);

  const std::filesystem::path library = data_root() / "library";
  struct Entry {
    std::string name;
    const char* folder;
    const char* label;
  };
  std::vector<Entry> entries{{record.stored_filename, "originals", "file"}};
  if (record.thumbnail_filename) {
    entries.push_back({*record.thumbnail_filename, "thumbnails", "thumbnail"});
  }
  std::uint64_t failures = 0;
  std::string first_failure;
  for (const auto& entry : entries) {
    // A stored name that could leave its folder is never used as a path: the file is left
    // where it is and the deletion is recorded as partial.
    if (util::has_path_separator_chars(entry.name)) {
      if (failures++ == 0) first_failure = "InvalidInput";
      continue;
    }
    bool absent = false;
    const RemovalOutcome outcome = remove_with_retries(
        [&] { absent = !platform::remove_file(library / entry.folder / entry.name); });
    if (!outcome.removed) {
      if (failures++ == 0) first_failure = outcome.last_error_kind;
    } else if (absent) {
      local_service_log()->warn("delete_library_document: {} was already absent", entry.label);
    }
  }
  if (failures == 0) return;

  local_service_log()->warn(
      "delete_library_document: the library document was deleted but a file could not be "
      "removed; recorded as a partial deletion id={} class={} failures={}",
      library_document_id, first_failure, failures);
  audit::NewAuditEntry entry;
  entry.action = "library_delete";
  entry.entity_type = "library_document";
  entry.entity_id = library_document_id;
  entry.details = fmt::format(
      "{} library document record deleted but {} of its files could not be removed ({} after {} "
      "attempts); they remain on disk and are no longer reachable from the app",
      "PARTIAL:", failures, first_failure, kRemovalAttempts);
  try {
    audit::log_action(pool(), entry);
  } catch (const AppError&) {
    // Logged by log_action; the deletion itself has succeeded.
  }
}

std::vector<records::LibraryDocument> LocalService::list_patient_library_documents(
    std::string patient_id) const {
  return db::library_repository::list_for_patient(pool(), patient_id);
}

void LocalService::link_library_document(std::string library_document_id,
                                         std::string patient_id) const {
  db::library_repository::link_patient(pool(), parse_uuid_or_refuse(library_document_id),
                                       patient_id);
}

void LocalService::unlink_library_document(std::string library_document_id,
                                           std::string patient_id) const {
  db::library_repository::unlink_patient(pool(), parse_uuid_or_refuse(library_document_id),
                                         patient_id);
}

records::Versioned<std::string> LocalService::get_library_taxonomy(
    std::string library_document_id) const {
  return db::taxonomy_tagging_repository::get_library_nodes(pool(), library_document_id);
}

void LocalService::set_library_taxonomy(std::string library_document_id,
                                        std::vector<std::string> node_ids,
                                        std::int64_t expected_version) const {
  db::taxonomy_tagging_repository::set_library_nodes(pool(), library_document_id, node_ids,
                                                     expected_version);
}

std::vector<std::string> LocalService::search_library_content(std::string query) const {
  return db::library_repository::search_text(pool(), query);
}

// ---- Scenario imports ----------------------------------------------------------------------

records::ScenarioImportResult LocalService::upload_scenario(std::string patient_id,
                                                            std::string scenario_id,
                                                            std::vector<std::string> file_paths,
                                                            std::uint64_t start_position) const {
  return import_with_scenario(std::move(patient_id), std::move(scenario_id), std::move(file_paths),
                              start_position, {});
}

records::ScenarioImportResult LocalService::import_with_scenario(
    std::string patient_id, std::string scenario_id, std::vector<std::string> file_paths,
    std::uint64_t start_position, std::map<std::string, std::int64_t> modification_times_ms) const {
  if (util::has_path_separator_chars(patient_id)) {
    throw AppError::validation("Invalid patient_id: contains path traversal characters");
  }
  import::ScenarioImportRequest request;
  request.pool = pool_ptr();
  request.data_folder = data_root();
  request.keys = require_file_keys();
  request.free_space = storage::free_space_query;
  request.patient_id = std::move(patient_id);
  request.scenario_id = std::move(scenario_id);
  request.file_paths = std::move(file_paths);
  request.start_position = start_position;
  for (const auto& [path, millis] : modification_times_ms) {
    // Out of range: the file system's time of the source is used.
    if (millis >= 0 && millis < kCaptureTimeEnd) {
      request.capture_times.emplace(path, static_cast<std::uint64_t>(millis));
    }
  }
  request.streaming_threshold = import::kScenarioStreamingThreshold;
  return import::run_scenario_import(request, import::default_scenario_steps());
}

}  // namespace keldrin::service
