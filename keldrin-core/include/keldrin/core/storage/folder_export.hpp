#pragma once
// The bulk export: the clinic's patients and their documents, decrypted, into a folder the
// user chose: "Patients/<patient folder>/<document>", "patients.csv", "documents.csv" and
// "export.json". Every file and folder it makes is recorded; on success the files go into
// the export's ownership record, on any failure everything recorded is shredded and removed
// again, so a failed export leaves no plaintext behind.
//
// Blocking; one export per call, with no state shared between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

struct BulkExportRequest {
  std::shared_ptr<db::Pool> pool;       // the clinic database (or a restored copy)
  std::filesystem::path source_folder;  // whose "patients" tree holds the stored documents
  std::filesystem::path record_folder;  // the data folder that keeps the ownership record
  const FileKeySet* file_keys = nullptr;
  std::filesystem::path export_folder;
  std::optional<std::vector<std::string>> patient_ids;   // absent: every patient
  std::optional<std::vector<std::string>> document_ids;  // absent: every document
};

struct BulkExportResult {
  std::string dest_dir;
  std::uint64_t patient_count = 0;
  std::uint64_t document_count = 0;
  std::uint64_t skipped_count = 0;
};
// {"patientCount":…,"documentCount":…,"skippedCount":…,"destDir":"…"}
std::string bulk_export_result_json(const BulkExportResult& result);

struct ExportCreatedPaths {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};

BulkExportResult write_bulk_export(const BulkExportRequest& request);

// One CSV row: every field quoted, quotes doubled, a field starting with "=", "+", "-",
// "@", tab or carriage return led by an apostrophe (no spreadsheet formula runs), CR LF.
std::string format_csv_row(const std::vector<std::string>& fields);

// Creates `path` new (never over a file) and records it as soon as it exists.
void write_recorded_file(const std::filesystem::path& path, std::string_view bytes,
                         ExportCreatedPaths& created);
// Writes a new file named from `name` in `folder`, taking the next number while names are
// taken; answers the path written.
std::filesystem::path write_export_file(const std::filesystem::path& folder,
                                        const std::string& name, std::string_view bytes,
                                        UsedNames& used);

// Shreds the recorded files and removes the recorded folders (last first) when empty.
void roll_back_export(const ExportCreatedPaths& created);

}  // namespace keldrin::storage
