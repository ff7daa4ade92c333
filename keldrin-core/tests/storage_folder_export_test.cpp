// The bulk export into a folder on a real vault: names, CSV neutralising, selections, the
// ownership record, the roll-back of a failed export and the secure deletion.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "document_test_helpers.hpp"
#include "keldrin/core/storage/export_ownership.hpp"
#include "keldrin/core/storage/folder_export.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "keldrin/core/storage/portable_backup_extract.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every regular file under `folder`, relative, with its content.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      out[fs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
  }
  return out;
}

struct ExportVault {
  keldrin::testing::TempVault vault;
  fs::path out = vault.data_folder().parent_path() / "export";
  int imported = 0;

  std::string add_patient(const std::string& id, const std::string& last, const std::string& first,
                          const std::string& notes = "") {
    db::Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, notes) VALUES (?, ?, ?, "
        "'1980-01-01', ?)",
        id, last, first, notes);
    return id;
  }
  std::string add_document(const std::string& patient, const std::string& original,
                           const std::string& content, const std::string& notes = "") {
    db::NewDocument document = documenttest::new_document(patient);
    document.original_filename = original;
    // Documents export in import order: each one later than the one before.
    document.import_date = "2024-03-06T08:00:" + std::to_string(10 + imported++) + ".000Z";
    const records::Document stored =
        db::document_repository::create_with_new_id(vault.pool(), document);
    if (!notes.empty()) {
      db::Connection c = vault.pool()->acquire();
      c.execute("UPDATE documents SET notes = ? WHERE id = ?", notes, stored.id);
    }
    write_file(vault.data_folder() / "patients" / patient / "originals" / document.stored_filename,
               content);
    return stored.id;
  }
  BulkExportRequest request() const {
    BulkExportRequest r;
    r.pool = vault.pool();
    r.source_folder = vault.data_folder();
    r.record_folder = vault.data_folder();
    r.export_folder = out;
    return r;
  }
};

TEST(FolderExport, WritesFoldersCsvAndManifestWithSafeNames) {
  ExportVault v;
  const std::string a =
      v.add_patient("12345678-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "Smith", "Ann", "=HYPERLINK(\"x\")");
  const std::string b = v.add_patient("12345678-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "SMITH", "ANN");
  v.add_document(a, "con.pdf", "pdf bytes", "=x");
  v.add_document(a, "scan.jpg", "first scan");
  v.add_document(a, "Scan.JPG", "second scan");
  v.add_document(b, "x-ray: left/right?.jpg", "xray");

  const BulkExportResult result = write_bulk_export(v.request());
  EXPECT_EQ(result.patient_count, 2u);
  EXPECT_EQ(result.document_count, 4u);
  EXPECT_EQ(result.skipped_count, 0u);

  const auto files = files_under(v.out);
  EXPECT_EQ(files.at("Patients/Smith, Ann [12345678]/_con.pdf"), "pdf bytes");
  EXPECT_EQ(files.at("Patients/Smith, Ann [12345678]/scan.jpg"), "first scan");
  EXPECT_EQ(files.at("Patients/Smith, Ann [12345678]/Scan (2).JPG"), "second scan");
  EXPECT_EQ(files.at("Patients/SMITH, ANN [12345678] (2)/x-ray_ left_right_.jpg"), "xray");

  const std::string documents_csv = files.at("documents.csv");
  EXPECT_TRUE(documents_csv.starts_with("\"patient_id\",\"patient_name\",\"original_filename\""));
  EXPECT_NE(documents_csv.find(",\"'=x\"\r\n"), std::string::npos);
  const std::string patients_csv = files.at("patients.csv");
  EXPECT_NE(patients_csv.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos);
  EXPECT_NE(files.at("export.json").find("\"exported_filename\": \"Scan (2).JPG\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(export_ownership_record_path(v.vault.data_folder(), v.out)));
  EXPECT_NO_THROW(verify_export_ownership(v.vault.data_folder(), v.out));
}

TEST(FolderExport, CsvRowsNeutraliseFormulasAndQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=x", "\"'=x\"\r\n"},   {"+1", "\"'+1\"\r\n"},
      {"-1", "\"'-1\"\r\n"},   {"@a", "\"'@a\"\r\n"},
      {"\tx", "\"'\tx\"\r\n"}, {"\rx", "\"'\rx\"\r\n"},
      {"a=b", "\"a=b\"\r\n"},  {"say \"hi\"", "\"say \"\"hi\"\"\"\r\n"},
      {"", "\"\"\r\n"},        {"a\nb", "\"a\nb\"\r\n"},
  };
  for (const auto& [field, row] : cases) EXPECT_EQ(format_csv_row({field}), row) << field;
  EXPECT_EQ(format_csv_row({"a", "b"}), "\"a\",\"b\"\r\n");
}

TEST(FolderExport, DocumentSelectionWithoutPatientsExportsOnlyThoseDocuments) {
  ExportVault v;
  const std::string a = v.add_patient("aaaaaaaa-0000-4000-8000-000000000001", "Alpha", "A");
  const std::string b = v.add_patient("bbbbbbbb-0000-4000-8000-000000000002", "Beta", "B");
  const std::string chosen = v.add_document(a, "chosen.pdf", "chosen");
  v.add_document(a, "other.pdf", "other");
  v.add_document(b, "beta.pdf", "beta");

  BulkExportRequest request = v.request();
  request.document_ids = std::vector<std::string>{chosen};
  const BulkExportResult result = write_bulk_export(request);
  EXPECT_EQ(result.patient_count, 1u);
  EXPECT_EQ(result.document_count, 1u);
  std::set<std::string> documents;
  for (const auto& [name, content] : files_under(v.out / "Patients")) documents.insert(name);
  EXPECT_EQ(documents, (std::set<std::string>{"Alpha, A [aaaaaaaa]/chosen.pdf"}));

  // With a patient selection the document selection narrows that patient's documents; a
  // selected patient without selected documents still has its entry.
  ExportVault w;
  const std::string c = w.add_patient("cccccccc-0000-4000-8000-000000000003", "Gamma", "C");
  const std::string d = w.add_patient("dddddddd-0000-4000-8000-000000000004", "Delta", "D");
  const std::string picked = w.add_document(c, "picked.pdf", "picked");
  w.add_document(c, "left.pdf", "left");
  w.add_document(d, "delta.pdf", "delta");
  BulkExportRequest both = w.request();
  both.patient_ids = std::vector<std::string>{c, d};
  both.document_ids = std::vector<std::string>{picked};
  const BulkExportResult narrowed = write_bulk_export(both);
  EXPECT_EQ(narrowed.patient_count, 2u);
  EXPECT_EQ(narrowed.document_count, 1u);
}

TEST(FolderExport, RefusesAFolderThatHoldsAnExport) {
  ExportVault v;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Patients"}, "Patients/"},
      {{"patients.csv", "export.json"}, "export.json, patients.csv"},
  };
  for (const auto& [present, names] : cases) {
    fs::remove_all(v.out);
    for (const std::string& name : present) write_file(v.out / name, "x");
    EXPECT_EQ(testing::outcome([&] { write_bulk_export(v.request()); }),
              "ValidationError: The chosen folder already contains an export (" + names +
                  "). Choose an empty folder, or securely delete the existing export first.");
    EXPECT_EQ(files_under(v.out).size(), present.size());
  }
}

TEST(FolderExport, MissingFilesAreListedAndAFailedExportLeavesNoPlaintext) {
  ExportVault v;
  const std::string a = v.add_patient("aaaaaaaa-0000-4000-8000-000000000001", "Alpha", "A");
  v.add_document(a, "kept.pdf", "kept");
  const std::string lost = v.add_document(a, "lost.pdf", "lost");
  {
    db::Connection c = v.vault.pool()->acquire();
    const std::string stored =
        c.query_one<std::string>("SELECT stored_filename FROM documents WHERE id = ?", lost);
    fs::remove(v.vault.data_folder() / "patients" / a / "originals" / stored);
  }
  const BulkExportResult result = write_bulk_export(v.request());
  EXPECT_EQ(result.document_count, 1u);
  EXPECT_EQ(result.skipped_count, 1u);
  EXPECT_NE(read_file(v.out / "export.json").find("\"reason\": \"IO error: inspect file: "),
            std::string::npos);

  // The ownership record cannot be written (its folder is a file): everything the export
  // wrote is shredded and removed again.
  const fs::path second = v.vault.data_folder().parent_path() / "second";
  fs::remove_all(v.vault.data_folder() / "config");
  write_file(v.vault.data_folder() / "config", "in the way");
  BulkExportRequest failing = v.request();
  failing.export_folder = second;
  EXPECT_EQ(testing::error_of([&] { write_bulk_export(failing); }).kind(), ErrorKind::IoError);
  EXPECT_TRUE(fs::exists(second));  // the chosen folder itself stays
  EXPECT_TRUE(fs::is_empty(second));
}

TEST(ExportOwnership, SecureDeletionRemovesOnlyWhatTheRecordLists) {
  ExportVault v;
  const std::string a = v.add_patient("aaaaaaaa-0000-4000-8000-000000000001", "Alpha", "A");
  v.add_document(a, "kept.pdf", "kept");
  write_bulk_export(v.request());
  // A file next to export.json is not part of the export and not walked.
  write_file(v.out / "notes of the user.txt", "mine");
  const SecureDeleteOutcome outcome = secure_delete_export(v.vault.data_folder(), v.out);
  EXPECT_EQ(outcome.files_removed, 4u);
  EXPECT_FALSE(outcome.folder_removed);
  EXPECT_EQ(files_under(v.out),
            (std::map<std::string, std::string>{{"notes of the user.txt", "mine"}}));

  // A file added under Patients after the export makes the folder no longer ours.
  ExportVault w;
  const std::string b = w.add_patient("bbbbbbbb-0000-4000-8000-000000000002", "Beta", "B");
  w.add_document(b, "beta.pdf", "beta");
  write_bulk_export(w.request());
  write_file(w.out / "Patients" / "Beta, B [bbbbbbbb]" / "added.txt", "added");
  EXPECT_EQ(testing::outcome([&] { secure_delete_export(w.vault.data_folder(), w.out); }),
            "ValidationError: Export does not match a recorded ownership manifest");
  EXPECT_EQ(files_under(w.out).size(), 5u);  // nothing was touched
  // A deleted CSV still verifies; a link under Patients is unsafe.
  fs::remove(w.out / "Patients" / "Beta, B [bbbbbbbb]" / "added.txt");
  fs::remove(w.out / "documents.csv");
  EXPECT_NO_THROW(verify_export_ownership(w.vault.data_folder(), w.out));
  fs::create_symlink("/etc/hostname", w.out / "Patients" / "link");
  EXPECT_EQ(testing::outcome([&] { fingerprint_export_folder(w.out); }),
            "ValidationError: Export contains an unsafe path");
}

TEST(ExportOwnership, LegacyManifestListsOnlySafeFiles) {
  keldrin::testing::TempDir dir;
  const fs::path out = dir.path() / "legacy";
  const auto manifest = [](const std::string& folder, const std::string& file,
                           const std::string& at = "2024", int contract = 24) {
    return R"({"exportedAt":")" + at + R"(","contractVersion":)" + std::to_string(contract) +
           R"(,"patients":[{"folder":")" + folder + R"(","documents":[{"exported_filename":")" +
           file + R"("}]}]})";
  };
  write_file(out / "export.json", manifest("Doe, Jo [1]", "a.pdf"));
  const std::vector<fs::path> files = list_legacy_export_files(out);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], out / "Patients" / "Doe, Jo [1]" / "a.pdf");
  EXPECT_EQ(files[1], out / "patients.csv");
  EXPECT_EQ(files[2], out / "documents.csv");
  EXPECT_EQ(files[3], out / "export.json");
  for (const std::string& bad : {manifest("..", "a.pdf"), manifest("a/b", "a.pdf"),
                                 manifest("CON.txt", "a.pdf"), manifest("ok", "a\\\\b"),
                                 manifest("ok", "a.pdf", "   "), manifest("ok", "a.pdf", "x", 0)}) {
    write_file(out / "export.json", bad);
    EXPECT_EQ(testing::outcome([&] { list_legacy_export_files(out); }),
              "ValidationError: Legacy export contains an invalid manifest or unsafe path")
        << bad;
  }
}

TEST(FolderExport, ExtractionOfABackupExportsItsPlainFilesAndLeavesNoScratch) {
  ExportVault v;
  const std::string a = v.add_patient("aaaaaaaa-0000-4000-8000-000000000001", "Alpha", "A");
  v.add_document(a, "kept.pdf", "kept bytes");
  const fs::path backup = v.vault.data_folder().parent_path() / "x.kdbk";
  PortableBackupRequest request;
  request.data_folder = v.vault.data_folder();
  request.live_pool = v.vault.pool();
  request.passphrase = "extract me";
  request.destination = backup;
  request.database_key = v.vault.key();
  build_portable_backup(request);

  const BulkExportResult result =
      extract_portable_backup_to_folder(backup, "extract me", v.vault.data_folder(), v.out);
  EXPECT_EQ(result.document_count, 1u);
  EXPECT_EQ(read_file(v.out / "Patients" / "Alpha, A [aaaaaaaa]" / "kept.pdf"), "kept bytes");
  EXPECT_FALSE(fs::exists(v.vault.data_folder() / "backups" / "__kdbk_extract_tmp__"));
  EXPECT_NO_THROW(verify_export_ownership(v.vault.data_folder(), v.out));

  // A failed export after the extraction still removes the scratch plaintext.
  EXPECT_EQ(testing::error_of([&] {
              extract_portable_backup_to_folder(backup, "extract me", v.vault.data_folder(), v.out);
            }).kind(),
            ErrorKind::ValidationError);
  EXPECT_FALSE(fs::exists(v.vault.data_folder() / "backups" / "__kdbk_extract_tmp__"));
}

}  // namespace
}  // namespace keldrin::storage
