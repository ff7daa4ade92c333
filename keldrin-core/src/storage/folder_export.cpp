#include "keldrin/core/storage/folder_export.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/records/export_manifest.hpp"
#include "keldrin/core/storage/bulk_export.hpp"
#include "keldrin/core/storage/export_ownership.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {

KELDRIN_JSON_RECORD(BulkExportResult, "BulkExportResult",
                    req("patientCount", &BulkExportResult::patient_count),
                    req("documentCount", &BulkExportResult::document_count),
                    req("skippedCount", &BulkExportResult::skipped_count),
                    req("destDir", &BulkExportResult::dest_dir))

namespace fs = std::filesystem;
namespace {

// The data contract the manifest names; a secure deletion refuses 0.
constexpr std::uint32_t kExportContractVersion = 24;
// A node and at most 256 ancestors: deeper chains (or cycles) are cut there.
constexpr int kMaxTaxonomyDepth = 257;
constexpr std::string_view kPathRejected =
    "document path rejected: not a plain file name inside the clinic folder";

struct Node {
  std::string name;
  std::optional<std::string> parent;
};

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

void bind_texts(db::Statement& statement, int& index, const std::vector<std::string>& values) {
  for (const std::string& value : values) statement.bind(++index, value);
}

std::optional<std::string> optional_text(db::Statement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  return statement.column_text(column);
}

bool is_plain_stored_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of('.') != std::string_view::npos &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos && !is_reserved_device_name(name);
}

std::string taxonomy_node_path(const std::unordered_map<std::string, Node>& nodes,
                               const std::string& id) {
  std::vector<std::string> names;
  std::optional<std::string> at = id;
  while (at && names.size() < kMaxTaxonomyDepth) {
    const auto it = nodes.find(*at);
    if (it == nodes.end()) break;
    names.push_back(it->second.name);
    at = it->second.parent;
  }
  std::reverse(names.begin(), names.end());
  return join(names, " > ");
}

std::vector<std::string> texts_of(db::Connection& connection, std::string_view sql,
                                  const std::string& id) {
  std::vector<std::string> out;
  db::Statement statement = connection.prepare(sql);
  statement.bind(1, id);
  while (statement.step()) out.push_back(statement.column_text(0));
  return out;
}

struct ExportedPatient {
  records::ExportPatientEntry entry;
  std::vector<std::string> taxonomy_texts;  // "path (teeth)" for documents.csv
};

std::string dest_text(const fs::path& folder) {
  const std::string text = folder.string();
  return util::is_valid_utf8(text) ? text : util::utf32_to_utf8(util::utf8_to_utf32(text));
}

BulkExportResult export_body(const BulkExportRequest& request, ExportCreatedPaths& created) {
  std::error_code error;
  fs::create_directories(request.export_folder, error);
  if (error) throw AppError::io(platform::os_error_text(error.value()));
  const fs::path patients_folder = request.export_folder / "Patients";
  if (::mkdir(patients_folder.c_str(), 0700) != 0) {
    throw AppError::io("create export dir: " + platform::os_error_text(errno));
  }
  created.folders.push_back(patients_folder);

  // One connection at a time: the repositories below take their own from the pool, which
  // may hold a single one (the read-only pool of an extracted backup).
  std::optional<db::Connection> held(request.pool->acquire());
  db::Connection* connection_ptr = &*held;
  std::unordered_map<std::string, std::string> labels;
  {
    db::Statement statement =
        connection_ptr->prepare("SELECT id, label FROM custom_field_definitions");
    while (statement.step()) labels[statement.column_text(0)] = statement.column_text(1);
  }
  std::unordered_map<std::string, Node> nodes;
  {
    db::Statement statement =
        connection_ptr->prepare("SELECT id, name, parent_id FROM taxonomy_nodes");
    while (statement.step())
      nodes[statement.column_text(0)] = {statement.column_text(1), optional_text(statement, 2)};
  }

  // A document selection alone exports those documents and their patients, never the
  // whole practice.
  std::string patient_sql =
      "SELECT id, last_name, first_name, date_of_birth, phone, email, address, "
      "referring_practitioner, notes, "
      "gender, insurance_id FROM patients";
  if (request.patient_ids) {
    patient_sql += " WHERE id IN (" + placeholders(request.patient_ids->size()) + ")";
  } else if (request.document_ids) {
    patient_sql += " WHERE id IN (SELECT patient_id FROM documents WHERE id IN (" +
                   placeholders(request.document_ids->size()) + "))";
  }
  patient_sql += " ORDER BY last_name COLLATE NOCASE, first_name COLLATE NOCASE";

  struct PatientRow {
    std::string id, last_name, first_name, date_of_birth;
    std::optional<std::string> phone, email, address, referring_practitioner, notes, gender,
        insurance_id;
  };
  std::vector<PatientRow> rows;
  {
    db::Statement statement = connection_ptr->prepare(patient_sql);
    int index = 0;
    if (request.patient_ids) {
      bind_texts(statement, index, *request.patient_ids);
    } else if (request.document_ids) {
      bind_texts(statement, index, *request.document_ids);
    }
    while (statement.step()) {
      rows.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2),
                      statement.column_text(3), optional_text(statement, 4),
                      optional_text(statement, 5), optional_text(statement, 6),
                      optional_text(statement, 7), optional_text(statement, 8),
                      optional_text(statement, 9), optional_text(statement, 10)});
    }
  }

  records::ExportManifest manifest;
  std::vector<ExportedPatient> exported;
  UsedNames folder_names;
  BulkExportResult result;
  result.dest_dir = dest_text(request.export_folder);

  for (const PatientRow& row : rows) {
    const std::string base_name =
        sanitize_export_file_name(row.last_name + ", " + row.first_name) + " [" +
        sanitize_export_file_name(util::utf32_to_utf8(util::utf8_to_utf32(row.id).substr(0, 8))) +
        "]";
    const std::string folder_name = unique_export_folder_name(base_name, folder_names);
    const fs::path patient_folder = patients_folder / folder_name;
    if (::mkdir(patient_folder.c_str(), 0700) != 0) {
      throw AppError::io("create patient dir: " + platform::os_error_text(errno));
    }
    created.folders.push_back(patient_folder);

    ExportedPatient patient;
    records::ExportPatientEntry& entry = patient.entry;
    entry.id = row.id;
    entry.folder = folder_name;
    entry.last_name = row.last_name;
    entry.first_name = row.first_name;
    entry.date_of_birth = row.date_of_birth;
    entry.phone = row.phone;
    entry.email = row.email;
    entry.address = row.address;
    entry.referring_practitioner = row.referring_practitioner;
    entry.notes = row.notes;
    entry.gender = row.gender;
    entry.insurance_id = row.insurance_id;

    UsedNames file_names;
    const bool selected_documents = request.document_ids.has_value();
    if (!(selected_documents && request.document_ids->empty())) {
      std::string sql =
          "SELECT id, original_filename, stored_filename, file_type, mime_type, document_date, "
          "import_date, notes "
          "FROM documents WHERE patient_id = ?";
      if (selected_documents)
        sql += " AND id IN (" + placeholders(request.document_ids->size()) + ")";
      sql += " ORDER BY import_date, id";
      struct DocumentRow {
        std::string id, original_filename, stored_filename, file_type, mime_type, document_date,
            import_date;
        std::optional<std::string> notes;
      };
      std::vector<DocumentRow> documents;
      {
        db::Statement statement = connection_ptr->prepare(sql);
        int index = 0;
        statement.bind(++index, row.id);
        if (selected_documents) bind_texts(statement, index, *request.document_ids);
        while (statement.step()) {
          documents.push_back({statement.column_text(0), statement.column_text(1),
                               statement.column_text(2), statement.column_text(3),
                               statement.column_text(4), statement.column_text(5),
                               statement.column_text(6), optional_text(statement, 7)});
        }
      }
      for (const DocumentRow& document : documents) {
        const auto skip = [&](std::string reason) {
          manifest.errors.push_back(
              {row.id, document.id, document.original_filename, std::move(reason)});
        };
        if (!is_plain_stored_name(row.id) || !is_plain_stored_name(document.stored_filename)) {
          skip(std::string(kPathRejected));
          continue;
        }
        const fs::path source =
            request.source_folder / "patients" / row.id / "originals" / document.stored_filename;
        std::uint64_t size = 0;
        try {
          size = stored_plaintext_size(source, request.file_keys);
        } catch (const AppError& failure) {
          skip(failure.text());
          continue;
        }
        const std::string exported_name = unique_export_file_name(
            sanitize_export_file_name(document.original_filename), file_names);
        const fs::path destination = patient_folder / exported_name;
        try {
          export_stored_document_file(source, request.file_keys, destination, size);
        } catch (const AppError& failure) {
          skip(failure.text());
          continue;
        }
        created.files.push_back(destination);
        ++result.document_count;

        records::ExportDocumentEntry doc;
        doc.original_filename = document.original_filename;
        doc.exported_filename = exported_name;
        doc.file_type = document.file_type;
        doc.mime_type = document.mime_type;
        doc.document_date = document.document_date;
        doc.import_date = document.import_date;
        doc.notes = document.notes;
        doc.tags =
            texts_of(*connection_ptr,
                     "SELECT t.name FROM document_tags dt JOIN tags t ON t.id = dt.tag_id WHERE "
                     "dt.document_id = ? ORDER BY t.name COLLATE NOCASE",
                     document.id);
        for (const std::string& node :
             texts_of(*connection_ptr,
                      "SELECT node_id FROM document_taxonomy WHERE document_id = ?", document.id)) {
          doc.taxonomy.push_back(taxonomy_node_path(nodes, node));
        }
        {
          db::Statement statement = connection_ptr->prepare(
              "SELECT tc.name AS name, dt.number AS number FROM document_time_tags dt JOIN "
              "time_categories tc ON "
              "tc.id = dt.category_id WHERE dt.document_id = ? ORDER BY tc.name COLLATE NOCASE");
          statement.bind(1, document.id);
          while (statement.step()) {
            doc.time_appointments.push_back(statement.column_text(0) + ": " +
                                            std::to_string(statement.column_int64(1)));
          }
        }
        entry.documents.push_back(std::move(doc));
      }
    }

    entry.tags = texts_of(*connection_ptr,
                          "SELECT t.name FROM patient_tags pt JOIN tags t ON t.id = pt.tag_id "
                          "WHERE pt.patient_id = ? "
                          "ORDER BY t.name COLLATE NOCASE",
                          row.id);
    held.reset();
    for (const records::NodeSelection& selection :
         db::taxonomy_tagging_repository::get_patient_nodes(*request.pool, row.id).items) {
      records::ExportTaxonomyEntry taxonomy;
      taxonomy.path = taxonomy_node_path(nodes, selection.node_id);
      std::vector<std::string> teeth;
      for (const std::int64_t tooth : selection.teeth) {
        taxonomy.teeth.push_back(static_cast<std::uint64_t>(tooth));
        teeth.push_back(std::to_string(tooth));
      }
      patient.taxonomy_texts.push_back(
          teeth.empty() ? taxonomy.path : taxonomy.path + " (" + join(teeth, ",") + ")");
      entry.taxonomy.push_back(std::move(taxonomy));
    }
    for (const records::CustomFieldValue& value :
         db::custom_field_repository::get_patient_values(*request.pool, row.id).items) {
      const auto label = labels.find(value.field_id);
      entry.custom_fields.push_back(
          {label == labels.end() ? value.field_id : label->second, value.value});
    }
    exported.push_back(std::move(patient));
    held.emplace(request.pool->acquire());
    connection_ptr = &*held;
  }
  held.reset();

  manifest.exported_at = util::format_utc_millis(std::chrono::system_clock::now());
  manifest.contract_version = kExportContractVersion;
  for (const ExportedPatient& patient : exported) manifest.patients.push_back(patient.entry);
  std::string manifest_text;
  try {
    manifest_text = json::to_json_text(manifest, true);
  } catch (const AppError& failure) {
    throw AppError::validation("encode export.json: " + failure.message());
  }

  std::string patients_csv =
      format_csv_row({"patient_id", "last_name", "first_name", "date_of_birth", "phone", "email",
                      "address", "referring_practitioner", "gender", "insurance_id", "notes",
                      "tags", "custom_fields", "folder"});
  std::string documents_csv =
      format_csv_row({"patient_id", "patient_name", "original_filename", "exported_filename",
                      "file_type", "mime_type", "document_date", "import_date", "tags",
                      "document_taxonomy", "time_appointments", "patient_taxonomy", "notes"});
  for (const ExportedPatient& patient : exported) {
    const records::ExportPatientEntry& e = patient.entry;
    std::vector<std::string> fields_text;
    for (const auto& field : e.custom_fields)
      fields_text.push_back(field.label + "=" + field.value);
    patients_csv += format_csv_row(
        {e.id, e.last_name, e.first_name, e.date_of_birth, e.phone.value_or(""),
         e.email.value_or(""), e.address.value_or(""), e.referring_practitioner.value_or(""),
         e.gender.value_or(""), e.insurance_id.value_or(""), e.notes.value_or(""),
         join(e.tags, "; "), join(fields_text, "; "), e.folder});
    for (const records::ExportDocumentEntry& d : e.documents) {
      documents_csv += format_csv_row({e.id, e.last_name + ", " + e.first_name, d.original_filename,
                                       d.exported_filename, d.file_type, d.mime_type,
                                       d.document_date, d.import_date, join(d.tags, "; "),
                                       join(d.taxonomy, "; "), join(d.time_appointments, "; "),
                                       join(patient.taxonomy_texts, "; "), d.notes.value_or("")});
    }
  }
  const std::pair<const char*, const std::string*> outputs[] = {{"export.json", &manifest_text},
                                                                {"patients.csv", &patients_csv},
                                                                {"documents.csv", &documents_csv}};
  for (const auto& [name, text] : outputs) {
    try {
      write_recorded_file(request.export_folder / name, *text, created);
    } catch (const AppError& failure) {
      throw AppError::io(fmt::format("write {}: {}", name, failure.message()));
    }
  }

  result.patient_count = exported.size();
  result.skipped_count = manifest.errors.size();
  return result;
}

}  // namespace

std::string bulk_export_result_json(const BulkExportResult& result) {
  return json::to_json_text(result);
}

std::string format_csv_row(const std::vector<std::string>& fields) {
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    row += '"';
    const std::string& field = fields[i];
    if (!field.empty() &&
        std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos)
      row += '\'';
    for (const char c : field) {
      if (c == '"') row += '"';
      row += c;
    }
    row += '"';
  }
  row += "\r\n";
  return row;
}

void write_recorded_file(const fs::path& path, std::string_view bytes,
                         ExportCreatedPaths& created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw AppError::io(platform::os_error_text(errno));
  created.files.push_back(path);
  int failure = platform::write_all_or_errno(fd, bytes);
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) throw AppError::io(platform::os_error_text(failure));
}

fs::path write_export_file(const fs::path& folder, const std::string& name, std::string_view bytes,
                           UsedNames& used) {
  for (;;) {
    const fs::path path = folder / unique_export_file_name(name, used);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw AppError::io(platform::os_error_text(errno));
    }
    int failure = platform::write_all_or_errno(fd, bytes);
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
      ::unlink(path.c_str());
      throw AppError::io(platform::os_error_text(failure));
    }
    return path;
  }
}

void roll_back_export(const ExportCreatedPaths& created) {
  for (const fs::path& file : created.files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    try {
      shred_file(file);
    } catch (const AppError&) {
      // The roll-back goes on; whatever is left stays listed nowhere but in the logs.
    }
  }
  for (auto it = created.folders.rbegin(); it != created.folders.rend(); ++it) ::rmdir(it->c_str());
}

BulkExportResult write_bulk_export(const BulkExportRequest& request) {
  std::vector<std::string> found;
  for (const char* name : {"Patients", "export.json", "patients.csv", "documents.csv"}) {
    struct stat st {};
    if (::lstat((request.export_folder / name).c_str(), &st) == 0) {
      found.push_back(std::string(name) + (std::string_view(name) == "Patients" ? "/" : ""));
    } else if (errno != ENOENT && errno != ENOTDIR) {
      throw AppError::io(
          fmt::format("The export was NOT started: Keldrin could not check whether the chosen "
                      "folder already contains an export "
                      "({}). Check antivirus and folder permissions, then try again.",
                      platform::os_error_text(errno)));
    }
  }
  if (!found.empty()) {
    throw AppError::validation(
        fmt::format("The chosen folder already contains an export ({}). Choose an empty folder, or "
                    "securely delete the existing "
                    "export first.",
                    join(found, ", ")));
  }
  ExportCreatedPaths created;
  try {
    BulkExportResult result = export_body(request, created);
    record_export_ownership(request.record_folder, request.export_folder, created.files);
    return result;
  } catch (const AppError&) {
    roll_back_export(created);
    throw;
  }
}

}  // namespace keldrin::storage
