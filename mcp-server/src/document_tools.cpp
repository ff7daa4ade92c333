#include "document_tools.hpp"

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/direct_import.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/import/scenario_import.hpp"
#include "keldrin/core/import/working_copy.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/process.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_checks.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/data_folder_guard.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "patient_tools.hpp"
#include "readers.hpp"
#include "request_permissions.hpp"
#include "tool_checks.hpp"
#include "tool_records.hpp"

namespace keldrin::mcp_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kChunkedShort =
    "this document is stored in the chunked (streaming) envelope and cannot be read into memory";

// The search keys the assistant may send; anything else does not match the tool's schema.
constexpr std::string_view kSearchKeys[] = {"patientName",
                                            "patientNameWords",
                                            "dob",
                                            "dobFrom",
                                            "dobTo",
                                            "ageMin",
                                            "ageMax",
                                            "phone",
                                            "email",
                                            "patientCreatedFrom",
                                            "patientCreatedTo",
                                            "patientTagIds",
                                            "documentTypeTagIds",
                                            "documentTypeTagGroups",
                                            "patientTaxonomyNodeIds",
                                            "documentTaxonomyNodeIds",
                                            "patientTaxonomyNodeGroups",
                                            "documentTaxonomyNodeGroups",
                                            "patientTaxonomyNodeNotIds",
                                            "documentTaxonomyNodeNotIds",
                                            "patientTaxonomyExpr",
                                            "documentTaxonomyExpr",
                                            "customFieldFilters",
                                            "timeCategoryId",
                                            "timeBefAft",
                                            "timeRangeLow",
                                            "timeRangeHigh",
                                            "dateFrom",
                                            "dateTo",
                                            "cursor",
                                            "limit",
                                            "sort",
                                            "sortDir",
                                            "documentTaxonomyPerPatient"};

std::string parse_id(const std::string& text) {
  util::UuidParse parsed = util::parse_uuid(text);
  if (!parsed) throw AppError::validation(db::kInvalidUuidPrefix + parsed.error);
  return parsed.canonical;
}

fs::path data_root(const ToolCall& call) { return data_root_of_storage(call.handler.storage_path); }

fs::path stored_path(const fs::path& root, const records::Document& document) {
  return root / "patients" / document.patient_id / "originals" / document.stored_filename;
}

bool exists_quietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

import::DirectImportContext import_context(const ToolCall& call){
    import::DirectImportContext context;
context.storage_root = data_root(call);
context.keys = &call.handler.file_keys;
context.pool = call.handler.pool;
return context;
}  // namespace

std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

}  // namespace keldrin::mcp_server

std::optional<fs::path> write_new_export_file(const fs::path& folder, const std::string& name,
                                              storage::UsedNames& used,
                                              std::span<const std::uint8_t> bytes) {
  while (true) {
    const fs::path target = folder / storage::unique_export_file_name(name, used);
    std::optional<storage::FileSink> sink;
    try {
      sink.emplace(target, storage::FileSink::Mode::CreateNew);
    } catch (const platform::OsError& error) {
      // Someone else's file: keep it, and the name stays used so the next one is tried.
      if (error.code() == EEXIST) continue;
      return std::nullopt;
    }
    try {
      storage::write_all(*sink, bytes, "");
      sink->flush_and_close();
      return target;
    } catch (const AppError&) {
      sink.reset();
      platform::remove_quietly(target);
      return std::nullopt;
    }
  }
}

ToolResult list_documents_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = parse_id(required_string_arg(arguments, "patientId"));
  db::patient_repository::get(call.handler.pool, id);
  std::vector<records::Document> documents =
      db::document_repository::list_for_patient(call.handler.pool, id);
  const bool truncated = truncate_list(documents);
  std::vector<McpDocumentListItem> items;
  items.reserve(documents.size());
  for (records::Document& document : documents) items.push_back(to_list_item(std::move(document)));
  return capped_list_result("items", items, truncated);
}

ToolResult get_document_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = parse_id(required_string_arg(arguments, "id"));
  return record_text_result(to_detail(db::document_repository::get(call.handler.pool, id)));
}

ToolResult import_document_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string patient_text = required_string_arg(arguments, "patientId");
  const std::string file_path = required_string_arg(arguments, "filePath");
  const std::string patient_id = parse_id(patient_text);
  db::patient_repository::get(call.handler.pool, patient_id);
  check_import_sources(call.handler.storage_path, {file_path});
  std::error_code error;
  if (!fs::is_regular_file(file_path, error)) throw AppError::validation("File not found");

  import::ImportFilesRequest request;
  request.patient_id = patient_id;
  request.file_paths = {file_path};
  const import::ImportResult result = import::import_files_from_disk(import_context(call), request);
  if (!result.errors.empty()) throw AppError::validation("Import failed");
  if (result.imported == 0) throw AppError::validation("File was skipped during import");
  // The import names the document it made: a document another writer adds meanwhile can
  // never be answered in its place.
  if (result.document_ids.empty()) {
    throw AppError::io("Import succeeded but document not found in database");
  }
  return record_text_result(
      to_list_item(db::document_repository::get(call.handler.pool, result.document_ids.front())));
}

ToolResult delete_document_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = parse_id(required_string_arg(arguments, "id"));
  const records::Document document = db::document_repository::get(call.handler.pool, id);
  call.handler.local_service->delete_document(id, document.patient_id, std::nullopt);
  return read_gated_text_result(call, "documents:read",
                                "Deleted document: " + document.original_filename, id);
}

ToolResult open_document_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = parse_id(required_string_arg(arguments, "id"));
  const records::Document document = db::document_repository::get(call.handler.pool, id);
  // Executables and scripts are never handed to the desktop, whatever they claim to be.
  jobs::ensure_extension_not_blocked(extension_of(document.original_filename));
  jobs::ensure_extension_not_blocked(extension_of(document.stored_filename));
  const fs::path root = data_root(call);
  const fs::path stored = stored_path(root, document);
  refuse_streaming_envelope(stored);
  const std::vector<std::uint8_t> plaintext =
      storage::read_stored_file(stored, &call.handler.file_keys);
  const import::StagedCopy copy =
      import::copy_to_open_tmp(root, document.stored_filename, plaintext);
  try {
    if (call.handler.launch_document) {
      call.handler.launch_document(copy.path);
    } else {
      platform::open_with_default_application(copy.path.string());
    }
  } catch (const AppError&) {
    if (copy.created) platform::remove_quietly(copy.path);
    throw AppError::validation("Failed to open document");
  }
  return ToolResult{"Opened document: " + document.original_filename, false};
}

ToolResult update_document_metadata_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id_text = required_string_arg(arguments, "id");
  records::UpdateDocumentRequest request;
  request.document_date = optional_string_arg(arguments, "documentDate");
  const records::ClearableText notes = nullable_string_arg(arguments, "notes");
  request.id = parse_id(id_text);
  const records::Document stored = db::document_repository::get(call.handler.pool, request.id);
  request.notes = notes;
  // Written over the version just read: a change made meanwhile is the repository's conflict.
  request.updated_at = stored.updated_at;
  records::Document updated = db::document_repository::update(call.handler.pool, request);
  const json ack = acknowledgement(updated.id);
  return read_gated_record_result(call, "documents:read", to_list_item(std::move(updated)), ack);
}

ToolResult export_document_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id_text = required_string_arg(arguments, "id");
  const std::string destination = required_string_arg(arguments, "destinationPath");
  const std::string id = parse_id(id_text);
  const records::Document document = db::document_repository::get(call.handler.pool, id);
  const fs::path root = data_root(call);
  const fs::path stored = stored_path(root, document);
  refuse_streaming_envelope(stored);

  const fs::path target(destination);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw AppError::validation("Destination directory does not exist");
  }
  storage::ensure_outside_data_folder(root, target);
  const std::string name = storage::sanitize_export_file_name(target.filename().string());
  const std::vector<std::uint8_t> plaintext =
      storage::read_stored_file(stored, &call.handler.file_keys);
  storage::UsedNames used;
  const std::optional<fs::path> written = write_new_export_file(folder, name, used, plaintext);
  if (!written) throw AppError::io("failed to write the exported file");
  return ToolResult{"Exported '" + document.original_filename + "' to " + written->string(), false};
}

ToolResult search_documents_tool(const ToolCall& call) {
  static const json kEmpty = json::object();
  const json& arguments =
      call.arguments != nullptr && call.arguments->is_object() ? *call.arguments : kEmpty;
  refuse_forbidden_patient_filters(arguments);
  const std::set<std::string_view> known(std::begin(kSearchKeys), std::end(kSearchKeys));
  for (const auto& item : arguments.items()) {
    if (known.count(item.key()) == 0) {
      throw AppError::validation(
          "Invalid search parameters: they do not match the search_documents schema");
    }
  }
  records::SearchRequest request;
  try {
    request =
        keldrin::json::from_value<records::SearchRequest>(keldrin::json::parse(arguments.dump()));
  } catch (const AppError& error) {
    if (error.kind() != ErrorKind::ValidationError) throw;
    throw AppError::validation(
        "Invalid search parameters: they do not match the search_documents schema");
  }
  db::search_page::SearchRights rights;
  rights.birth_date = allows(call.permissions, "patients:read");
  db::search_page::check_search_rights(rights, request);
  db::SearchRepository repository;
  repository.pool = call.handler.pool;
  return record_text_result(to_page(db::search_repository::search_documents(repository, request)));
}

ToolResult import_documents_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  import::ImportFilesRequest request;
  request.patient_id = parse_id(required_string_arg(arguments, "patientId"));
  request.file_paths = required_string_list_arg(arguments, "filePaths");
  if (request.file_paths.empty()) {
    throw AppError::validation("Field 'filePaths' must not be empty");
  }
  request.tag_ids = optional_string_list_arg(arguments, "tagIds");
  // The stored id, not the one sent: an upper-case id names the same patient and folder.
  request.patient_id = db::patient_repository::get(call.handler.pool, request.patient_id).id;
  check_import_sources(call.handler.storage_path, request.file_paths);
  return ToolResult{
      import::import_result_json(import::import_files_from_disk(import_context(call), request)),
      false};
}

ToolResult export_documents_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::vector<std::string> ids = required_string_list_arg(arguments, "ids");
  if (ids.empty()) throw AppError::validation("Field 'ids' must not be empty");
  const fs::path destination(required_string_arg(arguments, "destinationDir"));
  if (!exists_quietly(destination)) {
    throw AppError::validation("Destination directory does not exist");
  }
  const fs::path root = data_root(call);
  storage::ensure_outside_data_folder(root, destination);

  std::uint64_t exported = 0;
  std::vector<std::string> errors;
  storage::UsedNames used;
  for (const std::string& given : ids) {
    util::UuidParse parsed = util::parse_uuid(given);
    if (!parsed) {
      errors.push_back(given + ": invalid UUID");
      continue;
    }
    std::optional<records::Document> document;
    try {
      document = db::document_repository::get(call.handler.pool, parsed.canonical);
    } catch (const AppError&) {
      errors.push_back(given + ": not found");
      continue;
    }
    const std::string& label = document->original_filename;
    const fs::path stored = stored_path(root, *document);
    if (!exists_quietly(stored)) {
      errors.push_back(label + ": file missing in storage");
      continue;
    }
    const std::string name = storage::sanitize_export_file_name(label);
    if (storage::is_chunked_envelope_file(stored)) {
      errors.push_back(label + ": " + std::string(kChunkedShort));
      continue;
    }
    std::vector<std::uint8_t> plaintext;
    try {
      plaintext = storage::read_stored_file(stored, &call.handler.file_keys);
    } catch (const AppError&) {
      errors.push_back(label + ": failed to read");
      continue;
    }
    if (!write_new_export_file(destination, name, used, plaintext)) {
      errors.push_back(label + ": failed to write");
      continue;
    }
    ++exported;
  }
  json answer = json::object();
  answer["errors"] = errors;
  answer["exported"] = exported;
  ToolResult result = json_text_result(answer);
  result.is_error = exported == 0 && !errors.empty();
  return result;
}

ToolResult import_with_scenario_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  import::ScenarioImportRequest request;
  request.patient_id = parse_id(required_string_arg(arguments, "patientId"));
  request.scenario_id = required_string_arg(arguments, "scenarioId");
  request.file_paths = required_string_list_arg(arguments, "filePaths");
  if (request.file_paths.empty()) {
    throw AppError::validation("Field 'filePaths' must not be empty");
  }
  const auto start = arguments.find("startPosition");
  if (start != arguments.end() && !start->is_null()) {
    const std::int64_t position = required_integer_arg(arguments, "startPosition");
    if (position < 0) throw AppError::validation("Field 'startPosition' must be >= 0");
    request.start_position = static_cast<std::uint64_t>(position);
  }
  request.patient_id = db::patient_repository::get(call.handler.pool, request.patient_id).id;
  check_import_sources(call.handler.storage_path, request.file_paths);
  request.pool = call.handler.pool;
  request.data_folder = data_root(call);
  request.keys = &call.handler.file_keys;
  const records::ScenarioImportResult result =
      import::run_scenario_import(request, import::default_scenario_steps());
  json answer = json::object();
  answer["imported"] = result.imported;
  answer["skipped"] = result.skipped;
  answer["errors"] = result.errors;
  answer["nextPosition"] = result.next_position;
  return json_text_result(answer);
}

}  // namespace keldrin::mcp_server
