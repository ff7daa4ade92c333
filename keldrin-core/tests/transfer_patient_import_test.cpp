// Importing patient files written by the real export writer into a real encrypted vault: the
// preview, the import report, stored files, merges, refusals and the clean-up of files that
// belong to no committed import.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/records/transfer_import.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/response_stream.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/transfer/imported_extras.hpp"
#include "keldrin/core/transfer/patient_import.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"
#include "transfer_import_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

using testing::Bytes;
using testing::PatientFileBuilder;

constexpr char kLayer[] = R"({"schemaVersion":1,"marks":[]})";

class PatientImport : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault;
  keldrin::testing::TempDir files{"keldrin-kdx"};
  storage::FileKeySet keys = testing::random_file_keys();

  db::Pool& pool() { return *vault.pool(); }
  const std::filesystem::path& data() { return vault.data_folder(); }

  records::PatientImportReport import(const std::filesystem::path& path,
                                      std::optional<std::string> target = std::nullopt) {
    return import_patient_file(pool(), data(), path, target, &keys);
  }
  std::int64_t scalar(const std::string& sql) { return testing::count_rows(pool(), sql); }
  std::string text(const std::string& sql, const std::string& arg) {
    db::Connection c = pool().acquire();
    return c.query_one<std::string>(sql, arg);
  }
  std::string add_patient(const std::string& last, const std::string& created) {
    const std::string id = util::new_uuid_v4();
    db::Connection c = pool().acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, created_at, updated_at) "
        "VALUES (?, ?, 'Ann', '1990-04-01', ?, ?)",
        id, last, created, created);
    return id;
  }
};

// The three documents of the round trip: a JPEG turned by its EXIF orientation (with a sender
// thumbnail that must not survive the reset), an STL model in a model group, and a PDF with a
// drawing layer.
PatientFileBuilder round_trip_file(Bytes& jpeg) {
  PatientFileBuilder b;
  jpeg = import::testing::jpeg_with_orientation(import::testing::pattern_image(40, 24, 3), 6);
  records::DocPayload& photo = b.document("photo", "jpg", "image/jpeg", jpeg);
  photo.tags = {"t-ortho"};
  b.thumbnail(b.manifest.documents.back(), "png", import::testing::black_png(4, 4));
  b.document("model", "stl", "model/stl", testing::bytes_of("solid m\nendsolid m\n"));
  b.document("report", "pdf", "application/pdf", testing::bytes_of("%PDF-1.4 tiny")).annotation =
      records::DocAnnotationPayload{kLayer};
  b.manifest.tags = {records::TagPayload{"t-ortho", "Ortho", "document_type", "independent"}};
  b.manifest.model_groups = {records::ModelGroupPayload{
      "Upper", {records::ModelGroupMember{"model", "Upper jaw", std::nullopt, std::nullopt, {}}}}};
  b.manifest.format_version = 3;
  return b;
}

TEST_F(PatientImport, RoundTripPreviewImportAndMergeReimport) {
  Bytes jpeg;
  const std::filesystem::path path = round_trip_file(jpeg).write(files / "ann.kdx");

  const std::string before = testing::vault_fingerprint(pool());
  const records::PatientImportPreview preview = inspect_patient_file(pool(), data(), path, &keys);
  EXPECT_EQ(preview.document_count, 3u);
  EXPECT_EQ(preview.duplicate_count, 0u);
  EXPECT_FALSE(preview.likely_duplicate);
  EXPECT_FALSE(preview.merge);
  EXPECT_EQ(preview.new_tag_count, 1u);
  EXPECT_EQ(preview.annotations, 1u);
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_EQ(testing::files_below(data() / "patients"), 0u);

  const records::PatientImportReport report = import(path);
  const nlohmann::ordered_json written = nlohmann::ordered_json::parse(json::to_json_text(report));
  std::vector<std::string> keys_in_order;
  for (const auto& item : written.items()) keys_in_order.push_back(item.key());
  EXPECT_EQ(keys_in_order,
            (std::vector<std::string>{
                "patientId", "merged", "identityMatches", "targetPosition", "documentsImported",
                "documentsSkipped", "patientDataAdded", "newTagCount", "newTaxonomyNodeCount",
                "newCustomFieldCount", "annotations", "derivations", "milestoneOverrides",
                "annotationsSkipped", "derivationsSkipped", "milestoneOverridesSkipped"}));
  EXPECT_EQ(written["targetPosition"], "only");
  EXPECT_FALSE(report.merged);
  EXPECT_EQ(report.documents_imported, 3u);
  EXPECT_EQ(report.patient_data_added, 1u);  // the model group
  EXPECT_EQ(report.annotations, 1u);
  EXPECT_EQ(report.new_tag_count, 1u);

  db::Connection c = pool().acquire();
  db::Statement row = c.prepare(
      "SELECT id, stored_filename, thumbnail_filename, thumb_pipeline, content_sha256, file_size "
      "FROM documents WHERE patient_id = ? AND file_type = 'jpg'");
  row.bind_all(report.patient_id);
  ASSERT_TRUE(row.step());
  const std::string id = row.column<std::string>(0);
  const std::filesystem::path folder = data() / "patients" / report.patient_id;
  const Bytes stored =
      storage::read_stored_file(folder / "originals" / row.column<std::string>(1), &keys);
  EXPECT_EQ(stored.size(), jpeg.size());
  EXPECT_NE(stored, jpeg);
  EXPECT_EQ(import::read_exif_orientation(stored), 1);
  EXPECT_EQ(row.column<std::string>(4), util::sha256_hex(jpeg));
  EXPECT_EQ(row.column<std::optional<std::string>>(2), id + "_thumb.jpg");
  EXPECT_EQ(row.column<std::int64_t>(3), 1);
  EXPECT_TRUE(std::filesystem::exists(folder / "thumbnails" / (id + "_thumb.jpg")));
  // The original is stored sealed, never in the clear.
  EXPECT_EQ(storage::detect_envelope_version(folder / "originals" / row.column<std::string>(1)), 2);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM document_tags"), 1);

  const auto versions = [&] {
    return c.query_one<std::string>(
        "SELECT tagging_version || '/' || custom_fields_version FROM patients WHERE id = ?",
        report.patient_id);
  };
  const std::string versions_before = versions();
  const std::size_t files_before = testing::files_below(folder);
  const records::PatientImportReport again = import(path, report.patient_id);
  EXPECT_TRUE(again.merged);
  EXPECT_EQ(again.identity_matches, 1u);
  EXPECT_EQ(again.documents_imported, 0u);
  EXPECT_EQ(again.documents_skipped, 3u);
  EXPECT_EQ(again.patient_data_added, 0u);
  EXPECT_EQ(again.new_tag_count + again.new_taxonomy_node_count + again.new_custom_field_count, 0u);
  EXPECT_EQ(again.annotations + again.derivations + again.milestone_overrides +
                again.annotations_skipped + again.derivations_skipped +
                again.milestone_overrides_skipped,
            0u);
  EXPECT_EQ(versions(), versions_before);
  EXPECT_EQ(testing::files_below(folder), files_before);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM model_groups"), 1);
}

TEST_F(PatientImport, PreviewCountsDuplicatesHeldDocumentsAndWhatTheCatalogWouldAdd) {
  PatientFileBuilder b;
  b.document("same", "txt", "text/plain", testing::bytes_of("identical"));
  b.document("new", "txt", "text/plain", testing::bytes_of("only in the file"));
  b.thumbnail(b.manifest.documents.back(), "png", import::testing::black_png(2, 2));
  const std::uint64_t thumb_len = import::testing::black_png(2, 2).size();
  b.manifest.tags = {records::TagPayload{"t1", "Alpha", "patient", "independent"},
                     records::TagPayload{"t2", "ALPHA", "patient", "independent"},
                     records::TagPayload{"t3", "Beta", "patient", "independent"}};
  b.manifest.custom_fields = {records::CustomFieldPayload{"f", "Insurer", "text", "patient", {}}};
  b.manifest.time_categories = {records::TimeCategoryPayload{"c1", "Phase", {}},
                                records::TimeCategoryPayload{"c2", "Phase", {}},
                                records::TimeCategoryPayload{"c3", "VISIT", {}}};
  const auto relation = [](std::optional<std::string> key, std::string label, bool symmetric,
                           std::optional<std::string> reverse, std::string other) {
    return records::RelationStubPayload{
        std::move(key), std::move(label), std::move(reverse), symmetric, true, std::move(other),
        "Pat",          "2000-01-01"};
  };
  b.manifest.patient_relations = {
      relation(std::nullopt, "Sibling", true, std::nullopt, "Known"),
      relation(std::nullopt, " sibling ", true, std::nullopt, "Unknown"),
      relation(std::nullopt, "Mentor", false, std::nullopt, "Unknown"),
      relation("unknown-key", "guardian", false, "ward", "Unknown"),
      relation("parent", "Whatever", false, std::nullopt, "Unknown")};
  const std::filesystem::path path = b.write(files / "preview.kdx");

  // The oldest of two matching patients already holds "same"; a third patient is their
  // namesake in another case, which is no duplicate.
  PatientFileBuilder held;
  held.document("same", "txt", "text/plain", testing::bytes_of("identical"));
  const std::string oldest = import(held.write(files / "held.kdx")).patient_id;
  {
    db::Connection c = pool().acquire();
    c.execute("UPDATE patients SET created_at = '2020-01-01T00:00:00.000Z' WHERE id = ?", oldest);
    c.execute("INSERT INTO time_categories (id, name) VALUES ('v', 'Visit')");
    c.execute(
        "INSERT INTO relation_types (id, forward_label, reverse_label, is_symmetric) VALUES "
        "('g', ' Guardian', 'Ward', 0)");
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES "
        "('known', 'Known', 'Pat', '2000-01-01')");
  }
  const std::string newest = add_patient("Cousin", "2030-01-01T00:00:00.000Z");
  add_patient("COUSIN", "2030-01-01T00:00:00.000Z");

  const std::string before = testing::vault_fingerprint(pool());
  const records::PatientImportPreview preview = inspect_patient_file(pool(), data(), path, &keys);
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_EQ(preview.duplicate_count, 2u);
  EXPECT_EQ(preview.likely_duplicate->id, oldest);
  EXPECT_EQ(preview.likely_duplicate->document_count, 1u);
  EXPECT_EQ(preview.newest_duplicate->id, newest);
  EXPECT_EQ(preview.merge->documents_identical, 1u);
  EXPECT_EQ(preview.merge->documents_new, 1u);
  EXPECT_EQ(preview.merge_newest->documents_new, 2u);
  EXPECT_EQ(preview.total_plaintext_bytes, 9u + 16u + thumb_len);
  EXPECT_EQ(preview.new_tag_count, 2u);
  EXPECT_EQ(preview.new_custom_field_count, 1u);
  EXPECT_EQ(preview.new_time_category_count, 2u);  // each "Phase" entry counts
  EXPECT_EQ(preview.new_relation_type_count, 1u);  // "sibling" once; Mentor lacks a reverse
  EXPECT_EQ(preview.relations, 5u);
  EXPECT_EQ(preview.relations_resolvable, 1u);
  EXPECT_NE(json::to_json_text(preview).find(
                R"("mergeNewest":{"documentsNew":2,"documentsIdentical":0},"newTagCount":2)"),
            std::string::npos);

  // A second preview answers the same; a catalog the vault refuses fails it and changes nothing.
  EXPECT_EQ(json::to_json_text(inspect_patient_file(pool(), data(), path, &keys)),
            json::to_json_text(preview));
  b.manifest.taxonomy_nodes = {
      records::TaxNodePayload{"n", "elsewhere", "document", {"diagnostic"}, false}};
  const std::filesystem::path clash = b.write(files / "clash.kdx");
  EXPECT_EQ(keldrin::testing::outcome([&] { inspect_patient_file(pool(), data(), clash, &keys); }),
            "ValidationError: The destination catalog conflicts with the import");
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
}

TEST_F(PatientImport, AnEmptyFileMakesThePatientAndItsFoldersAndNothingElse) {
  PatientFileBuilder b;
  const records::PatientImportReport report = import(b.write(files / "empty.kdx"));
  records::PatientImportReport expected;
  expected.patient_id = report.patient_id;
  EXPECT_EQ(json::to_json_text(report), json::to_json_text(expected));
  EXPECT_TRUE(util::is_canonical_uuid(report.patient_id));
  const std::filesystem::path folder = data() / "patients" / report.patient_id;
  EXPECT_TRUE(std::filesystem::is_directory(folder / "originals"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "thumbnails"));
  EXPECT_EQ(text("SELECT last_name || '|' || phone || '|' || tagging_version || '|' || "
                 "custom_fields_version || '|' || (created_at = updated_at) || '|' || (name_key "
                 "IS NOT NULL) FROM patients WHERE id = ?",
                 report.patient_id),
            "Cousin|555-0100|0|0|1|1");
}

TEST_F(PatientImport, AFolderThatCannotBeMadeFailsTheImportWithNothingWritten) {
  PatientFileBuilder b;
  b.document("a", "txt", "text/plain", testing::bytes_of("text"));
  const std::filesystem::path path = b.write(files / "nofolder.kdx");
  std::filesystem::remove_all(data() / "patients");
  std::ofstream(data() / "patients") << "a file where the patients folder belongs";
  const std::string before = testing::vault_fingerprint(pool());
  keldrin::testing::LogCapture log({"keldrin_core::transfer::import"});
  const AppError error = keldrin::testing::error_of([&] { import(path); });
  EXPECT_EQ(log.all_text(), "");
  EXPECT_EQ(error.kind(), ErrorKind::IoError);
  EXPECT_EQ(error.message().find(data().string()), std::string::npos) << error.message();
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_TRUE(std::filesystem::is_regular_file(data() / "patients"));
}

TEST_F(PatientImport, CleanUpFailuresNeverReplaceTheImportsError) {
  PatientFileBuilder b;
  b.manifest.time_categories = {records::TimeCategoryPayload{"c", "Visit", {}}};
  b.document("ok", "txt", "text/plain", testing::bytes_of("stored first"));
  b.document("bad", "txt", "text/plain", testing::bytes_of("refused")).time_tags = {
      records::DocTimeTagPayload{"c", -4}};
  const std::filesystem::path path = b.write(files / "stuck.kdx");
  keldrin::testing::LogCapture log({"keldrin_core::transfer::import"});
  {
    // Both stored files and the folder removal fail, as a file held open elsewhere would.
    platform::ScopedFsFaults faults(platform::FsOp::Remove, 3);
    EXPECT_EQ(keldrin::testing::outcome([&] { import(path); }),
              "ValidationError: the patient file has an invalid appointment number");
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.all_text();
  EXPECT_EQ(lines[0].level, "warning");
  EXPECT_EQ(lines[0].message.rfind("transfer import: could not remove the partial patient "
                                   "directory after a failed import: ",
                                   0),
            0u);
  EXPECT_EQ(lines[0].message.find(data().string()), std::string::npos);
  EXPECT_EQ(testing::count_rows(pool(), "SELECT COUNT(*) FROM patients"), 0);
}

TEST_F(PatientImport, ChosenPatientIdIsCheckedBeforeAndUnderTheLock) {
  PatientFileBuilder b;
  b.document("a", "txt", "text/plain", testing::bytes_of("hello"));
  const std::filesystem::path path = b.write(files / "p.kdx");
  const std::string other = add_patient("Someone", "2024-01-01T00:00:00.000Z");
  const std::string before = testing::vault_fingerprint(pool());
  struct Case {
    std::optional<std::string> target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"12345", "ValidationError: the chosen patient id is not valid"},
      {other, "Conflict: the chosen patient is not the record this file matches"},
      {util::new_uuid_v4(), "Conflict: the chosen patient is not the record this file matches"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keldrin::testing::outcome([&] { import(path, c.target); }), c.expected);
    EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  }
  // The merge target's folder is never removed, even after a refusal.
  std::filesystem::create_directories(data() / "patients" / other / "originals");
  EXPECT_EQ(keldrin::testing::outcome([&] { import(path, other); }), cases[1].expected);
  EXPECT_TRUE(std::filesystem::exists(data() / "patients" / other / "originals"));
}

TEST_F(PatientImport, FailureAfterStoredDocumentsLeavesNoRowFileOrFolder) {
  PatientFileBuilder b;
  b.manifest.time_categories = {records::TimeCategoryPayload{"c", "Visit", {}}};
  for (int i = 0; i < 4; ++i) {
    records::DocPayload& d = b.document("d" + std::to_string(i), "txt", "text/plain",
                                        testing::bytes_of("doc " + std::to_string(i)));
    d.time_tags = {records::DocTimeTagPayload{"c", i == 3 ? 0 : i + 1}};
  }
  b.thumbnail(b.manifest.documents[1], "png", import::testing::black_png(2, 2));
  const std::filesystem::path path = b.write(files / "bad.kdx");
  const std::string before = testing::vault_fingerprint(pool());
  EXPECT_EQ(keldrin::testing::outcome([&] { import(path); }),
            "ValidationError: the patient file has an invalid appointment number");
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_TRUE(!std::filesystem::exists(data() / "patients") ||
              std::filesystem::is_empty(data() / "patients"));

  // In a merge the stored files go, the chosen patient's folder and older files stay.
  const std::string target = add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  const std::filesystem::path own = data() / "patients" / target / "originals" / "older.bin";
  std::filesystem::create_directories(own.parent_path());
  std::ofstream(own) << "kept";
  EXPECT_EQ(keldrin::testing::outcome([&] { import(path, target); }),
            "ValidationError: the patient file has an invalid appointment number");
  EXPECT_EQ(testing::files_below(data() / "patients" / target), 1u);
  EXPECT_TRUE(std::filesystem::exists(own));
}

TEST_F(PatientImport, PatientDataKeepsValidTeethSkipsAssociatedTagsAndRefusedValues) {
  constexpr char kDiagnostic[] = "a0000000-0000-0000-0000-0000000000d1";
  {
    db::Connection c = pool().acquire();
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, fdi_enabled) VALUES "
        "('crowding', 'Crowding', ?1, ?1, 'patient', 0)",
        std::string(kDiagnostic));
    c.execute(
        "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES "
        "('shade', 'Shade', 'text', 'document')");
    // A tree left unsettled by an earlier writer is settled by the import's transaction.
    c.execute("UPDATE tag_stats_state SET tree_dirty = 1");
  }
  PatientFileBuilder b;
  records::Manifest& m = b.manifest;
  m.tags = {records::TagPayload{"t-assoc", "Bracket", "patient", "associated"},
            records::TagPayload{"t-ind", "Recall", "patient", "independent"}};
  m.patient_tags = {"t-ind", "t-ind", "t-assoc", "t-unknown"};
  m.taxonomy_nodes = {
      records::TaxNodePayload{"n", kDiagnostic, "patient", {"Diagnostic", "crowding"}, false}};
  m.patient_taxonomy = {records::NodeSelectionPayload{"n", {11, 11, 99}},
                        records::NodeSelectionPayload{"unknown", {12}}};
  m.custom_fields = {
      records::CustomFieldPayload{"weight", "Weight", "number", "patient", std::nullopt},
      records::CustomFieldPayload{"since", "Since", "date", "patient", std::nullopt},
      records::CustomFieldPayload{"plan", "Plan", "select", "patient",
                                  std::vector<std::string>{"A", "B"}},
      records::CustomFieldPayload{"plan2", "Plan B", "select", "patient",
                                  std::vector<std::string>{"A", "B"}},
      records::CustomFieldPayload{"shade", "shade", "text", "document", std::nullopt}};
  m.custom_field_values = {records::CustomFieldValuePayload{"weight", "abc"},
                           records::CustomFieldValuePayload{"since", "1990-5-3"},
                           records::CustomFieldValuePayload{"plan", "C"},
                           records::CustomFieldValuePayload{"plan2", " A "},
                           records::CustomFieldValuePayload{"shade", "ivory"}};
  const std::filesystem::path path = b.write(files / "data.kdx");

  keldrin::testing::LogCapture log({"keldrin_core::transfer::import"});
  const records::PatientImportReport report = import(path);
  // One tag, one node, one tooth (11), and the date and choice values.
  EXPECT_EQ(report.patient_data_added, 5u);
  db::Connection c = pool().acquire();
  EXPECT_EQ(c.query_one<std::string>("SELECT group_concat(fdi) FROM patient_taxonomy_teeth"), "11");
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT fdi_enabled || '/' || version FROM taxonomy_nodes WHERE id = 'crowding'"),
            "1/1");
  EXPECT_EQ(log.matching("to preserve 3 imported tooth number(s)").size(), 1u);
  EXPECT_FALSE(db::tag_stats::read_tree_dirty(c));
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT group_concat(value, ',') FROM (SELECT value FROM custom_field_values "
                "WHERE patient_id = ? ORDER BY value)",
                report.patient_id),
            "1990-05-03,A");
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT tagging_version || '/' || custom_fields_version FROM patients WHERE id = ?",
                report.patient_id),
            "1/1");

  // Again into the same patient: everything exists, nothing is added, no counter moves.
  const records::PatientImportReport again = import(path, report.patient_id);
  EXPECT_EQ(again.patient_data_added, 0u);
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT tagging_version || '/' || custom_fields_version FROM patients WHERE id = ?",
                report.patient_id),
            "1/1");
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT fdi_enabled || '/' || version FROM taxonomy_nodes WHERE id = 'crowding'"),
            "1/1");
}

TEST_F(PatientImport, MergeReportsWhereTheChosenPatientStandsAmongItsNamesakes) {
  const std::string path = PatientFileBuilder{}.write(files / "same.kdx").string();
  const std::vector<std::string> ids = {add_patient("Cousin", "2024-01-02T00:00:00.000Z"),
                                        add_patient("Cousin", "2024-01-01T00:00:00.000Z"),
                                        add_patient("Cousin", "2024-01-03T00:00:00.000Z")};
  const std::vector<std::string> expected = {"middle", "oldest", "newest"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const records::PatientImportReport report = import(path, ids[i]);
    EXPECT_EQ(report.identity_matches, 3u);
    EXPECT_EQ(json::to_json_text(report.target_position), "\"" + expected[i] + "\"");
  }
}

TEST_F(PatientImport, APatchedOriginalWhoseThumbnailCannotBeMadeHasNoneAndTheImportGoesOn) {
  // A JPEG that is only its markers up to the EXIF block (orientation 6) and an end marker:
  // its orientation can be reset, but it holds no picture to scale.
  const Bytes whole =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(16, 16, 3), 6);
  Bytes broken;
  for (std::size_t at = 2; at + 4 <= whole.size() && whole[at] == 0xFF;) {
    const std::size_t length = (static_cast<std::size_t>(whole[at + 2]) << 8) | whole[at + 3];
    if (whole[at + 1] == 0xE1) {
      broken.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
      break;
    }
    at += 2 + length;
  }
  ASSERT_FALSE(broken.empty());
  broken.push_back(0xFF);
  broken.push_back(0xD9);
  ASSERT_TRUE(import::jpeg_exif_orientation(broken));

  PatientFileBuilder b;
  b.document("broken", "jpg", "image/jpeg", broken);
  b.thumbnail(b.manifest.documents.back(), "png", import::testing::black_png(2, 2));
  keldrin::testing::LogCapture log({"keldrin_core::transfer::import"});
  const records::PatientImportReport report = import(b.write(files / "broken.kdx"));
  EXPECT_EQ(report.documents_imported, 1u);
  EXPECT_EQ(text("SELECT IFNULL(thumbnail_filename, 'none') || '/' || thumb_pipeline FROM "
                 "documents WHERE patient_id = ?",
                 report.patient_id),
            "none/0");
  EXPECT_EQ(log.matching("transfer import: raw thumbnail regen failed for ").size(), 1u);
  EXPECT_EQ(testing::files_below(data() / "patients" / report.patient_id / "thumbnails"), 0u);
}

TEST_F(PatientImport, StoredNamesAndFileTypesFollowTheExtensionRule) {
  struct Case {
    std::string ext;
    std::string expected;
  };
  const std::vector<Case> cases = {{".JPG", "jpg"},
                                   {"", ""},
                                   {"tar.gz", "targz"},
                                   {"a.b.c.d.e.f.g", "abcdefg"},
                                   {"ABCDEFGHIJKLMN", "abcdefghij"},
                                   {"../x", "x"}};
  PatientFileBuilder b;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    records::DocPayload& d = b.document("d" + std::to_string(i), cases[i].ext, "text/plain",
                                        testing::bytes_of("file " + std::to_string(i)));
    d.original_filename = "name" + std::to_string(i);
  }
  const records::PatientImportReport report = import(b.write(files / "ext.kdx"));
  db::Connection c = pool().acquire();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    db::Statement row = c.prepare(
        "SELECT id, stored_filename, file_type FROM documents WHERE original_filename = ?");
    row.bind_all("name" + std::to_string(i));
    ASSERT_TRUE(row.step()) << cases[i].ext;
    const std::string id = row.column<std::string>(0);
    const std::string name = cases[i].expected.empty() ? id : id + "." + cases[i].expected;
    EXPECT_EQ(row.column<std::string>(1), name) << cases[i].ext;
    EXPECT_EQ(row.column<std::string>(2), cases[i].expected) << cases[i].ext;
    EXPECT_TRUE(
        std::filesystem::exists(data() / "patients" / report.patient_id / "originals" / name));
  }
}

TEST_F(PatientImport, AnOriginalTooLargeForMemoryIsCopiedUnchangedAndComparedByDigest) {
  // One byte over what the import reads into memory, starting like a turned JPEG: the copy is
  // streamed and checked, never patched, so the sender's thumbnail stays.
  Bytes large = import::testing::jpeg_with_orientation(import::testing::pattern_image(8, 8, 3), 6);
  ASSERT_TRUE(import::jpeg_exif_orientation(large));
  large.resize(kInMemoryBlockLimit + 1, 0);
  const std::string digest = util::sha256_hex(large);
  PatientFileBuilder b;
  b.document("big", "jpg", "image/jpeg", std::move(large));
  b.thumbnail(b.manifest.documents.back(), "png", import::testing::black_png(2, 2));
  const std::filesystem::path path = b.write(files / "big.kdx");
  b.blocks.clear();

  const records::PatientImportReport report = import(path);
  db::Connection c = pool().acquire();
  db::Statement row =
      c.prepare("SELECT stored_filename, file_size, thumb_pipeline, content_sha256 FROM documents");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column<std::int64_t>(1), static_cast<std::int64_t>(kInMemoryBlockLimit + 1));
  EXPECT_EQ(row.column<std::int64_t>(2), 2);
  EXPECT_EQ(row.column<std::string>(3), digest);
  storage::Sha256Sink stored;
  storage::digest_stored_plaintext(
      data() / "patients" / report.patient_id / "originals" / row.column<std::string>(0), &keys,
      stored);
  EXPECT_EQ(stored.finish_hex(), digest);

  const records::PatientImportReport again = import(path, report.patient_id);
  EXPECT_EQ(again.documents_skipped, 1u);
  EXPECT_EQ(again.documents_imported, 0u);
}

TEST_F(PatientImport, ConcurrentImportsSerialiseOnTheWriteLock) {
  PatientFileBuilder b;
  b.manifest.tags = {records::TagPayload{"t", "Shared tag", "patient", "independent"}};
  b.manifest.patient_tags = {"t"};
  for (int i = 0; i < 5; ++i) {
    b.document("d" + std::to_string(i), "txt", "text/plain",
               testing::bytes_of("doc " + std::to_string(i)));
  }
  const std::filesystem::path path = b.write(files / "twice.kdx");
  std::vector<std::string> outcomes(4);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      threads.emplace_back(
          [&, i] { outcomes[i] = keldrin::testing::outcome([&] { import(path); }); });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const std::string& o : outcomes) EXPECT_EQ(o, "ok");
  // One tag for all four patients: each merge saw the tag the one before it committed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE name = 'Shared tag'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patients"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 20);
  EXPECT_EQ(testing::files_below(data() / "patients"), 20u);
}

TEST_F(PatientImport, IncomingMediaTypesAndSenderThumbnailsAreKeptOnlyWhenWellFormed) {
  const Bytes png = import::testing::black_png(3, 3);
  const Bytes jpeg =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(8, 8, 3), 1);
  const Bytes webp = {'R', 'I', 'F', 'F', 0x10, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  struct Case {
    std::string name;
    std::string mime;
    std::optional<std::string> thumb_ext;
    Bytes thumb;
    std::string expected_mime;
    std::string expected_thumb;  // "" for none; else the stored name's suffix
    std::int64_t expected_pipeline;
  };
  const std::vector<Case> cases = {
      {"plain", "image/svg+xml", "png", png, "image/svg+xml", "_thumb.png", 2},
      {"params", "text/html; charset=utf-8", std::nullopt, {}, "application/octet-stream", "", 0},
      {"header", "text/plain\r\nX-Evil: 1", std::nullopt, {}, "application/octet-stream", "", 0},
      {"spaced", "image / png", std::nullopt, {}, "application/octet-stream", "", 0},
      {"bare", "imagepng", std::nullopt, {}, "application/octet-stream", "", 0},
      {"empty-subtype", "image/", std::nullopt, {}, "application/octet-stream", "", 0},
      {"jpeg-thumb", "image/png", "JPEG", jpeg, "image/png", "_thumb.jpeg", 2},
      {"webp-thumb", "image/png", "webp", webp, "image/png", "_thumb.webp", 2},
      {"wrong-signature", "image/png", "png", jpeg, "image/png", "", 0},
      {"svg-thumb", "image/png", "svg", testing::bytes_of("<svg/>"), "image/png", "", 0},
      {"no-ext-thumb", "image/png", std::nullopt, png, "image/png", "", 0},
  };
  PatientFileBuilder b;
  for (const Case& c : cases) {
    b.document(c.name, "bin", c.mime, testing::bytes_of("content of " + c.name));
    if (!c.thumb.empty()) {
      b.thumbnail(b.manifest.documents.back(), c.thumb_ext.value_or(""), c.thumb);
      if (!c.thumb_ext) b.manifest.documents.back().thumbnail_ext.reset();
    }
  }
  const records::PatientImportReport report = import(b.write(files / "mime.kdx"));
  db::Connection connection = pool().acquire();
  for (const Case& c : cases) {
    db::Statement row = connection.prepare(
        "SELECT id, mime_type, thumbnail_filename, thumb_pipeline FROM documents "
        "WHERE original_filename = ?");
    row.bind_all(c.name + ".bin");
    ASSERT_TRUE(row.step()) << c.name;
    EXPECT_EQ(row.column<std::string>(1), c.expected_mime) << c.name;
    const auto thumb = row.column<std::optional<std::string>>(2);
    if (c.expected_thumb.empty()) {
      EXPECT_FALSE(thumb) << c.name;
    } else {
      EXPECT_EQ(thumb, row.column<std::string>(0) + c.expected_thumb) << c.name;
    }
    EXPECT_EQ(row.column<std::int64_t>(3), c.expected_pipeline) << c.name;
  }
  // Exactly the kept thumbnails are on disk.
  EXPECT_EQ(testing::files_below(data() / "patients" / report.patient_id / "thumbnails"), 3u);
}

TEST_F(PatientImport, DecisionsMadeBeforeTheWriteLockAreCheckedAgainUnderIt) {
  PatientFileBuilder b;
  b.document("a", "txt", "text/plain", testing::bytes_of("kept content"));
  b.manifest.patient_relations = {records::RelationStubPayload{
      "sibling", std::nullopt, std::nullopt, true, true, "Other", "Pat", "2000-01-01"}};
  const std::filesystem::path path = b.write(files / "recheck.kdx");
  const records::PatientImportReport first = import(path);
  ASSERT_EQ(first.documents_imported, 1u);

  const std::string partner = util::new_uuid_v4();
  {
    db::Connection c = pool().acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Other', "
        "'Pat', '2000-01-01')",
        partner);
  }
  OpenedPatientFile file = open_patient_file(path);
  const PreparedImport prepared =
      prepare_patient_file_import(pool(), data(), &keys, file, first.patient_id, first.patient_id);
  ASSERT_TRUE(prepared.held.at(0).has_value());
  ASSERT_EQ(prepared.partners.at(0), partner);
  {
    // Meanwhile another user deletes the held document and the partner.
    db::Connection c = pool().acquire();
    c.execute("DELETE FROM documents WHERE id = ?", *prepared.held[0]);
    c.execute("DELETE FROM patients WHERE id = ?", partner);
  }
  WrittenFiles written;
  bool committed = false;
  const records::PatientImportReport report =
      apply_prepared_import(pool(), data(), &keys, file, first.patient_id, first.patient_id,
                            prepared, written, committed);
  EXPECT_TRUE(committed);
  EXPECT_EQ(report.documents_imported, 1u);
  EXPECT_EQ(report.documents_skipped, 0u);
  EXPECT_EQ(report.patient_data_added, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patient_relations"), 0);
  // Committed files stay.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(written[0]));
}

TEST_F(PatientImport, ModelGroupsStopAtThePatientsLimitAndOrderAloneMakesNoNewGroup) {
  struct Case {
    std::string last_name;
    int incoming;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Onemore", 1, "ok"},
      {"Twomore", 2,
       "ValidationError: the patient's model groups exceed the 1024-group or 8 MiB metadata "
       "limit"},
  };
  for (const Case& c : cases) {
    const std::string target = add_patient(c.last_name, "2024-01-01T00:00:00.000Z");
    {
      db::Connection connection = pool().acquire();
      db::Transaction tx(connection, db::TransactionBehavior::Immediate);
      for (int i = 0; i < 1023; ++i) {
        connection.execute(
            "INSERT INTO model_groups (id, patient_id, name, members_json, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, 'x', 'x')",
            util::new_uuid_v4(), target, "stored " + std::to_string(i),
            std::string(R"([{"documentId":"gone","name":"m","sourceSha256":null,"parts":[]}])"));
      }
      tx.commit();
    }
    PatientFileBuilder b;
    b.manifest = testing::manifest_for(testing::patient(c.last_name));
    b.manifest.format_version = 3;
    b.document("stl", "stl", "model/stl", testing::bytes_of("solid " + c.last_name));
    for (int i = 0; i < c.incoming; ++i) {
      b.manifest.model_groups.push_back(records::ModelGroupPayload{
          "incoming " + std::to_string(i),
          {records::ModelGroupMember{"stl", "jaw", std::nullopt, std::nullopt, {}}}});
    }
    const std::string before = testing::vault_fingerprint(pool());
    EXPECT_EQ(
        keldrin::testing::outcome([&] { import(b.write(files / (c.last_name + ".kdx")), target); }),
        c.expected);
    if (c.expected != "ok") {
      EXPECT_EQ(testing::vault_fingerprint(pool()), before);
      EXPECT_EQ(testing::files_below(data() / "patients" / target), 0u);
    }
  }
}

TEST_F(PatientImport, AGroupDifferingOnlyInMemberOrderIsTheSameGroup) {
  PatientFileBuilder b;
  b.manifest.format_version = 3;
  b.document("upper", "stl", "model/stl", testing::bytes_of("solid upper"));
  b.document("lower", "PLY", "model/ply", testing::bytes_of("ply lower"));
  const records::ModelGroupMember upper{"upper",
                                        "Upper",
                                        std::string(64, 'a'),
                                        std::nullopt,
                                        {records::ModelGroupPart{"p2", "Molar", {9, 3}},
                                         records::ModelGroupPart{"p1", "Incisor", {1}}}};
  const records::ModelGroupMember lower{"lower", "Lower", std::nullopt, std::nullopt, {}};
  b.manifest.model_groups = {records::ModelGroupPayload{"Both", {upper, lower}}};
  const records::PatientImportReport first = import(b.write(files / "g1.kdx"));
  EXPECT_EQ(first.patient_data_added, 1u);

  // The same group with members, parts and components reordered and the fingerprint in
  // upper case; a second copy in the same file; and a group with another name.
  records::ModelGroupMember upper_again = upper;
  upper_again.source_sha256 = std::string(64, 'A');
  upper_again.component_algorithm = "position-connectivity-v1";
  upper_again.parts = {records::ModelGroupPart{"p1", "Incisor", {1}},
                       records::ModelGroupPart{"p2", "Molar", {3, 9}}};
  b.manifest.model_groups = {records::ModelGroupPayload{"Both", {lower, upper_again}},
                             records::ModelGroupPayload{"Both", {upper, lower}},
                             records::ModelGroupPayload{"Other", {lower}}};
  const records::PatientImportReport second = import(b.write(files / "g2.kdx"), first.patient_id);
  EXPECT_EQ(second.documents_skipped, 2u);
  EXPECT_EQ(second.patient_data_added, 1u);  // only "Other"
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM model_groups"), 2);
}

TEST_F(PatientImport, HeldDocumentCheckComparesContentAndPassesOverUnreadableCandidates) {
  const std::string patient_id = add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  const std::filesystem::path originals = data() / "patients" / patient_id / "originals";
  std::filesystem::create_directories(originals);
  const auto add_document = [&](const std::string& id, const std::optional<std::string>& content) {
    if (content) {
      storage::write_stored_file_bytes(originals / (id + ".txt"), testing::bytes_of(*content),
                                       &keys);
    }
    db::Connection c = pool().acquire();
    c.execute(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, document_date, import_date, created_at, updated_at) VALUES "
        "(?, ?, 'x.txt', ?, 'txt', 'text/plain', 5, 'x', 'x', 'x', ?)",
        id, patient_id, id + ".txt", id);
  };
  records::DocPayload incoming;
  incoming.original_filename = "x.txt";
  incoming.file_size = 5;
  const DocumentContent content = testing::bytes_of("hello");

  add_document("missing-file", std::nullopt);
  add_document("other-content", "olleh");
  keldrin::testing::LogCapture log({"keldrin_core::transfer::import"});
  EXPECT_FALSE(
      find_identical_stored_document(pool(), data(), patient_id, incoming, &keys, content));
  EXPECT_EQ(log.matching("could not read stored document missing-file.txt").size(), 1u);
  add_document("same", "hello");
  EXPECT_EQ(find_identical_stored_document(pool(), data(), patient_id, incoming, &keys, content),
            "same");
  // A large original is compared by the manifest's digest against a streamed hash.
  EXPECT_EQ(find_identical_stored_document(pool(), data(), patient_id, incoming, &keys,
                                           ContentDigest{util::sha256_hex(std::string("hello"))}),
            "same");
  incoming.file_size = 6;
  EXPECT_FALSE(
      find_identical_stored_document(pool(), data(), patient_id, incoming, &keys, content));
}

TEST(ModelGroupSignature, NormalisesOrderCaseAndDefaultAlgorithmOnly) {
  using records::ModelGroupMember;
  using records::ModelGroupPart;
  const ModelGroupMember a{"a",
                           "A",
                           std::string(64, 'b'),
                           std::nullopt,
                           {ModelGroupPart{"x", "X", {2, 1}}, ModelGroupPart{"w", "W", {5}}}};
  const ModelGroupMember b{"b", "B", std::nullopt, std::nullopt, {}};
  ModelGroupMember a_normal = a;
  a_normal.source_sha256 = std::string(64, 'B');
  a_normal.component_algorithm = "position-connectivity-v1";
  a_normal.parts = {ModelGroupPart{"w", "W", {5}}, ModelGroupPart{"x", "X", {1, 2}}};
  ModelGroupMember a_renamed = a;
  a_renamed.name = "A2";
  const std::string reference = model_group_signature("G", {a, b});
  EXPECT_EQ(model_group_signature("G", {b, a_normal}), reference);
  EXPECT_NE(model_group_signature("g", {a, b}), reference);
  EXPECT_NE(model_group_signature("G", {a_renamed, b}), reference);
  EXPECT_NE(model_group_signature("G", {a}), reference);
  EXPECT_EQ(reference.rfind(R"(["G",[{"documentId":"a")", 0), 0u) << reference;
}

}  // namespace
}  // namespace keldrin::transfer
