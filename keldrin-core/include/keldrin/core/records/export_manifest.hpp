#pragma once
// export.json of a folder export: the full records the export writes (pretty, for people
// who open the folder) and the reduced records read back when an export folder is
// shredded, which need only the folder and file names.
//
// The patient and document entries use snake_case keys, the manifest object around them
// camelCase; both are what existing export folders hold, so neither may change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct ExportTaxonomyEntry {
  std::string path;  // the node's path
  std::vector<std::uint64_t> teeth;
};
KELDRIN_JSON_DECLARE(ExportTaxonomyEntry)

struct ExportCustomFieldEntry {
  std::string label;
  std::string value;
};
KELDRIN_JSON_DECLARE(ExportCustomFieldEntry)

// One document that could not be exported.
struct ExportErrorEntry {
  std::string patient_id;
  std::string document_id;
  std::string original_filename;
  std::string reason;
};
KELDRIN_JSON_DECLARE(ExportErrorEntry)

struct ExportDocumentEntry {
  std::string original_filename;
  std::string exported_filename;  // name of the file in the patient's folder
  std::string file_type;
  std::string mime_type;
  std::string document_date;
  std::string import_date;
  std::optional<std::string> notes;
  std::vector<std::string> tags;               // tag names
  std::vector<std::string> taxonomy;           // texts built by the export
  std::vector<std::string> time_appointments;  // texts built by the export
};
KELDRIN_JSON_DECLARE(ExportDocumentEntry)

struct ExportPatientEntry {
  std::string id;
  std::string folder;  // name of the patient's folder under "Patients/"
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> referring_practitioner;
  std::optional<std::string> notes;
  std::optional<std::string> gender;
  std::optional<std::string> insurance_id;
  std::vector<std::string> tags;  // tag names
  std::vector<ExportTaxonomyEntry> taxonomy;
  std::vector<ExportCustomFieldEntry> custom_fields;
  std::vector<ExportDocumentEntry> documents;
};
KELDRIN_JSON_DECLARE(ExportPatientEntry)

// The manifest object itself; written pretty (json::to_json_text(manifest, true)).
struct ExportManifest {
  std::string exported_at;
  std::uint32_t contract_version = 0;
  std::vector<ExportPatientEntry> patients;
  std::vector<ExportErrorEntry> errors;
};
KELDRIN_JSON_DECLARE(ExportManifest)

// ---- The reduced form read back before an export folder is shredded. Every other key
// (the rest of the entries, `errors`) is skipped. Whether the names are safe to join to a
// folder is the caller's check, not the reader's.

struct LegacyExportDocument {
  std::string exported_filename;
};
KELDRIN_JSON_DECLARE(LegacyExportDocument)

struct LegacyExportPatient {
  std::string folder;
  std::vector<LegacyExportDocument> documents;
};
KELDRIN_JSON_DECLARE(LegacyExportPatient)

// Member order (and so the positional order) differs from the order the export writes.
struct LegacyExportManifest {
  std::string exported_at;
  std::vector<LegacyExportPatient> patients;
  std::uint32_t contract_version = 0;
};
KELDRIN_JSON_DECLARE(LegacyExportManifest)

}  // namespace keldrin::records
