// Importing recent-documents deltas written by the real export writer into a real encrypted
// vault: patient matching and creation, duplicates, the plan checked again under the write
// lock, clean-up after a failure, the preview, the report's written form, the audit text and
// the window timestamps.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/transfer/delta_import.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"
#include "transfer_import_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

namespace fs = std::filesystem;
using keldrin::testing::outcome;
using testing::Bytes;
using testing::bytes_of;

// A delta under construction: documents name blocks by their position in `blocks`.
struct DeltaBuilder {
  records::DeltaManifest manifest;
  std::vector<Bytes> blocks;

  DeltaBuilder() {
    manifest.format_version = 2;
    manifest.created_at = "2025-03-07T14:05:09.120Z";
    manifest.source_contract_version = 24;
    manifest.window_from = "2025-03-01T00:00:00.000Z";
    manifest.window_to = "2025-03-07T00:00:00.000Z";
  }

  records::DeltaPatientEntry& entry(const std::string& last) {
    records::DeltaPatientEntry e;
    e.patient = testing::patient(last);
    manifest.patients.push_back(std::move(e));
    return manifest.patients.back();
  }

  records::DocPayload& document(records::DeltaPatientEntry& e, const std::string& source_id,
                                const std::string& name, const std::string& content,
                                const std::string& ext = "pdf") {
    records::DocPayload d;
    d.source_id = source_id;
    d.original_filename = name;
    d.file_type = ext;
    d.mime_type = "application/pdf";
    d.document_date = "2025-03-02";
    d.import_date = "2025-03-02T09:00:00.000Z";
    d.original_ext = ext;
    blocks.push_back(bytes_of(content));
    d.original_blob.index = static_cast<std::uint32_t>(blocks.size() - 1);
    e.documents.push_back(std::move(d));
    return e.documents.back();
  }

  fs::path write(const fs::path& path) const {
    const fs::path staging = path.parent_path() / (path.filename().string() + ".in");
    fs::create_directories(staging);
    std::vector<StagedBlob> staged;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const fs::path file = staging / std::to_string(i);
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(blocks[i].data()),
                static_cast<std::streamsize>(blocks[i].size()));
      out.close();
      staged.push_back(StagedBlob{file, blocks[i].size()});
    }
    write_export_bundle(kDeltaFileSignature, manifest, std::move(staged), nullptr, path, nullptr);
    return path;
  }
};

class DeltaImport : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault;
  keldrin::testing::TempDir files{"keldrin-kddx"};
  storage::FileKeySet keys = testing::random_file_keys();

  db::Pool& pool() { return *vault.pool(); }
  const fs::path& data() { return vault.data_folder(); }
  std::int64_t scalar(const std::string& sql) { return testing::count_rows(pool(), sql); }

  std::string add_patient(const std::string& last, const std::string& created,
                          std::string id = util::new_uuid_v4()) {
    db::Connection c = pool().acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, created_at, updated_at) "
        "VALUES (?, ?, 'Ann', '1990-04-01', ?, ?)",
        id, last, created, created);
    return id;
  }

  records::DeltaImportReport import(
      const fs::path& path, records::AmbiguousTarget target = records::AmbiguousTarget::Oldest) {
    return import_documents_delta(path, target, data(), pool(), &keys);
  }

  std::int64_t documents_of(const std::string& patient) {
    db::Connection c = pool().acquire();
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM documents WHERE patient_id = ?",
                                     patient);
  }
};

TEST_F(DeltaImport, TwoEntriesOfOneIdentityGoToTheOneExistingPatient) {
  const std::string existing = add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  DeltaBuilder b;
  b.document(b.entry("Cousin"), "d1", "a.pdf", "first");
  b.document(b.entry("Cousin"), "d2", "b.pdf", "second");
  const records::DeltaImportReport report = import(b.write(files / "d.kddx"));

  EXPECT_EQ(report.patients_merged, 1u);
  EXPECT_EQ(report.patients_created, 0u);
  EXPECT_EQ(report.documents_imported, 2u);
  ASSERT_EQ(report.patients.size(), 2u);
  for (const records::DeltaPatientOutcome& p : report.patients) {
    EXPECT_EQ(p.patient_id, existing);
    EXPECT_FALSE(p.created);
    EXPECT_EQ(p.identity_matches, 1u);
    EXPECT_EQ(p.target_position, records::TargetPosition::Only);
  }
  EXPECT_EQ(documents_of(existing), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patients"), 1);
}

TEST_F(DeltaImport, NewIdentityIsCreatedOnceAndNamesMustMatchExactly) {
  add_patient("cousin", "2024-01-01T00:00:00.000Z");  // letter case differs: no match
  DeltaBuilder b;
  b.document(b.entry("Cousin"), "d1", "a.pdf", "first");
  b.document(b.entry("Cousin"), "d2", "b.pdf", "second");
  const records::DeltaImportReport report = import(b.write(files / "d.kddx"));

  EXPECT_EQ(report.patients_created, 1u);
  EXPECT_EQ(report.patients_merged, 0u);
  ASSERT_EQ(report.patients.size(), 2u);
  EXPECT_TRUE(report.patients[0].created);
  EXPECT_FALSE(report.patients[1].created);
  EXPECT_EQ(report.patients[0].patient_id, report.patients[1].patient_id);
  EXPECT_EQ(report.patients[0].identity_matches, 0u);
  EXPECT_EQ(documents_of(report.patients[0].patient_id), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patients WHERE name_key IS NOT NULL AND phone = "
                   "'555-0100'"),
            1);
}

TEST_F(DeltaImport, ThreeMatchesWithNewestTakeTheLastCreated) {
  add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  // A tie on the creation time goes to the larger id.
  add_patient("Cousin", "2024-02-01T00:00:00.000Z", "00000000-0000-4000-8000-000000000001");
  const std::string newest =
      add_patient("Cousin", "2024-02-01T00:00:00.000Z", "ffffffff-0000-4000-8000-000000000001");
  DeltaBuilder b;
  b.document(b.entry("Cousin"), "d1", "a.pdf", "first");
  b.document(b.entry("Cousin"), "d2", "b.pdf", "second");
  const records::DeltaImportReport report =
      import(b.write(files / "d.kddx"), records::AmbiguousTarget::Newest);

  ASSERT_EQ(report.patients.size(), 2u);
  EXPECT_EQ(report.patients[0].patient_id, newest);
  EXPECT_EQ(report.patients[0].target_position, records::TargetPosition::Newest);
  EXPECT_EQ(report.patients[0].identity_matches, 3u);
  EXPECT_EQ(report.ambiguous_patients, 1u);
  EXPECT_EQ(documents_of(newest), 2);
  const std::string audit = delta_import_audit_text(report, records::AmbiguousTarget::Newest);
  EXPECT_TRUE(audit.ends_with(" dropped), 1 patient(s) matched several records (newest used)"))
      << audit;
}

TEST_F(DeltaImport, SameNameAndContentTwiceIsStoredOnce) {
  DeltaBuilder b;
  records::DeltaPatientEntry& e = b.entry("Cousin");
  b.document(e, "d1", "scan.pdf", "same bytes");
  b.document(e, "d2", "scan.pdf", "same bytes");
  b.document(e, "d3", "scan.pdf", "other bytes");
  const records::DeltaImportReport report = import(b.write(files / "d.kddx"));
  EXPECT_EQ(report.documents_imported, 2u);
  EXPECT_EQ(report.documents_skipped, 1u);
  EXPECT_EQ(report.patients[0].documents_skipped, 1u);
  EXPECT_EQ(documents_of(report.patients[0].patient_id), 2);
  EXPECT_EQ(testing::files_below(data() / "patients"), 2u);
}

TEST_F(DeltaImport, DocumentAlreadyHeldIsSkippedAndOneDeletedSinceThePlanIsStored) {
  const std::string existing = add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  DeltaBuilder b;
  b.document(b.entry("Cousin"), "d1", "scan.pdf", "the scan");
  const fs::path path = b.write(files / "d.kddx");
  const records::DeltaImportReport first = import(path);
  EXPECT_EQ(first.documents_imported, 1u);

  // Held: skipped, nothing stored twice.
  const records::DeltaImportReport again = import(path);
  EXPECT_EQ(again.documents_imported, 0u);
  EXPECT_EQ(again.documents_skipped, 1u);
  EXPECT_EQ(documents_of(existing), 1);

  // The plan finds the held document; it is deleted before the transaction.
  OpenedDeltaFile file = open_delta_file(path);
  const DeltaImportPlan plan =
      plan_delta_import(file, records::AmbiguousTarget::Oldest, pool(), data(), &keys);
  ASSERT_TRUE(plan.duplicates[0][0]);
  {
    db::Connection c = pool().acquire();
    c.execute("DELETE FROM documents WHERE id = ?", *plan.duplicates[0][0]);
  }
  DeltaImportCleanup cleanup(data());
  const records::DeltaImportReport report = apply_delta_import(
      file, plan, records::AmbiguousTarget::Oldest, pool(), data(), &keys, cleanup);
  EXPECT_EQ(report.documents_imported, 1u);
  EXPECT_EQ(report.documents_skipped, 0u);
  EXPECT_EQ(documents_of(existing), 1);
}

TEST_F(DeltaImport, DrawingsGroupsAndMilestonesFollowTheirDocuments) {
  const std::string existing = add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  {
    DeltaBuilder first;
    first.document(first.entry("Cousin"), "held", "scan.pdf", "the scan");
    import(first.write(files / "first.kddx"));
  }
  DeltaBuilder b;
  b.manifest.format_version = 3;
  records::DeltaPatientEntry& e = b.entry("Cousin");
  // Already held: skipped, but its drawing lands on the stored document.
  b.document(e, "again", "scan.pdf", "the scan").annotation =
      records::DocAnnotationPayload{R"({"schemaVersion":1,"marks":[]})"};
  b.document(e, "model", "upper.stl", "solid upper", "stl");
  e.model_groups = {records::ModelGroupPayload{
      "Upper", {records::ModelGroupMember{"model", "Upper jaw", std::nullopt, std::nullopt, {}}}}};
  e.milestone_overrides = {records::MilestoneOverridePayload{"n2", "last", "again"},
                           records::MilestoneOverridePayload{"n1", "initial", std::nullopt}};
  b.manifest.taxonomy_nodes = {
      records::TaxNodePayload{"n1", "document", "document", {"Photos"}, false},
      records::TaxNodePayload{"n2", "document", "document", {"Photos", "Upper"}, false}};
  const records::DeltaImportReport report = import(b.write(files / "second.kddx"));

  EXPECT_EQ(report.documents_skipped, 1u);
  EXPECT_EQ(report.documents_imported, 1u);
  EXPECT_EQ(report.annotations, 1u);
  EXPECT_EQ(report.milestone_overrides, 1u);
  EXPECT_EQ(report.milestone_overrides_skipped, 1u);  // a root node cannot hold a milestone
  db::Connection c = pool().acquire();
  EXPECT_EQ(c.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM document_annotations a JOIN documents d ON d.id = "
                "a.document_id WHERE d.patient_id = ? AND d.original_filename = 'scan.pdf'",
                existing),
            1);
  EXPECT_EQ(
      c.query_one<std::int64_t>("SELECT COUNT(*) FROM model_groups WHERE patient_id = ?", existing),
      1);
  EXPECT_EQ(documents_of(existing), 2);
}

TEST_F(DeltaImport, PatientCreatedBetweenPlanAndTransaction) {
  struct Case {
    records::AmbiguousTarget target;
    bool older_match_present;
    std::string expected;
  };
  const std::string conflict =
      "Conflict: the patient records changed while the import was being prepared; run the "
      "import again";
  const std::vector<Case> cases = {
      {records::AmbiguousTarget::Oldest, false, conflict},
      {records::AmbiguousTarget::Newest, true, conflict},
      {records::AmbiguousTarget::Oldest, true, "ok"},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string last = "Cousin" + std::to_string(++round);
    std::optional<std::string> older;
    if (c.older_match_present) older = add_patient(last, "2024-01-01T00:00:00.000Z");
    DeltaBuilder b;
    b.document(b.entry(last), "d1", "a.pdf", "first " + last);
    const fs::path path = b.write(files / (last + ".kddx"));
    OpenedDeltaFile file = open_delta_file(path);
    const DeltaImportPlan plan = plan_delta_import(file, c.target, pool(), data(), &keys);
    add_patient(last, "2025-01-01T00:00:00.000Z");  // another user, meanwhile

    const std::int64_t documents_before = scalar("SELECT COUNT(*) FROM documents");
    const std::int64_t patients_before = scalar("SELECT COUNT(*) FROM patients");
    const std::size_t files_before = testing::files_below(data() / "patients");
    const std::string result = outcome([&] {
      DeltaImportCleanup cleanup(data());
      apply_delta_import(file, plan, c.target, pool(), data(), &keys, cleanup);
    });
    EXPECT_EQ(result, c.expected) << last;
    if (c.expected == "ok") {
      EXPECT_EQ(documents_of(*older), 1);
    } else {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), documents_before);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM patients"), patients_before);
      EXPECT_EQ(testing::files_below(data() / "patients"), files_before);
    }
  }
}

TEST_F(DeltaImport, FailureAtTheFifthDocumentRemovesEverythingWritten) {
  const std::string existing = add_patient("Held", "2024-01-01T00:00:00.000Z");
  fs::create_directories(data() / "patients" / existing / "originals");
  DeltaBuilder b;
  records::DeltaPatientEntry& created = b.entry("Fresh");
  b.document(created, "d1", "1.pdf", "one");
  b.document(created, "d2", "2.pdf", "two");
  records::DeltaPatientEntry& merged = b.entry("Held");
  b.document(merged, "d3", "3.pdf", "three");
  b.document(merged, "d4", "4.pdf", "four");
  b.document(merged, "d5", "5.pdf", "five").time_tags = {records::DocTimeTagPayload{"tc", 0}};
  const fs::path path = b.write(files / "d.kddx");
  const std::string before = testing::vault_fingerprint(pool());

  EXPECT_EQ(outcome([&] { import(path); }),
            "ValidationError: the patient file has an invalid appointment number");
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_EQ(testing::files_below(data() / "patients"), 0u);
  // The created patient's folder is gone; the existing patient's stays.
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(data() / "patients")) {
    folders.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(folders, std::vector<std::string>{existing});
}

TEST_F(DeltaImport, MetadataMismatchIsRefusedByPreviewAndImport) {
  const std::string existing = add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  DeltaBuilder b;
  b.document(b.entry("Cousin"), "d1", "a.jpg", "x", "jpg").original_ext = "png";
  b.document(b.entry("Cousin"), "d2", "b.stl", "solid", "stl").original_ext = "STL";
  const fs::path path = b.write(files / "d.kddx");
  const std::string before = testing::vault_fingerprint(pool());
  const std::string refused = "ValidationError: The import document metadata is invalid";
  EXPECT_EQ(outcome([&] { preview_delta_import(path, pool()); }), refused);
  EXPECT_EQ(outcome([&] { import(path); }), refused);
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_FALSE(fs::exists(data() / "patients" / existing));
}

TEST_F(DeltaImport, PreviewAgreesWithTheImportAndChangesNothing) {
  add_patient("Cousin", "2024-01-01T00:00:00.000Z");
  add_patient("Cousin", "2024-02-01T00:00:00.000Z");
  {
    db::Connection c = pool().acquire();
    c.execute(
        "INSERT INTO tags (id, name, tag_type, role) VALUES ('t-old', 'Known', "
        "'document_type', 'independent')");
    c.execute("INSERT INTO time_categories (id, name) VALUES ('tc-old', 'Visit')");
  }
  DeltaBuilder b;
  records::DocPayload& d = b.document(b.entry("Cousin"), "d1", "a.pdf", "first");
  d.tags = {"t1", "t2"};
  d.annotation = records::DocAnnotationPayload{R"({"schemaVersion":1,"marks":[]})"};
  b.document(b.entry("Other"), "d2", "b.pdf", "second");
  b.manifest.tags = {records::TagPayload{"t1", "known", "document_type", "independent"},
                     records::TagPayload{"t2", "Brand new", "document_type", "independent"}};
  b.manifest.taxonomy_nodes = {
      records::TaxNodePayload{"n1", "document", "document", {"Photos"}, false},
      records::TaxNodePayload{"n2", "document", "document", {"Photos", "Upper"}, false}};
  b.manifest.time_categories = {records::TimeCategoryPayload{"c1", "VISIT", {}},
                                records::TimeCategoryPayload{"c2", "Recall", {}}};
  const fs::path path = b.write(files / "d.kddx");

  const std::string before = testing::vault_fingerprint(pool());
  const records::DeltaImportPreview preview = preview_delta_import(path, pool());
  EXPECT_EQ(testing::vault_fingerprint(pool()), before);
  EXPECT_EQ(preview.document_count, 2u);
  EXPECT_EQ(preview.total_plaintext_bytes, 11u);
  EXPECT_EQ(preview.new_time_category_count, 1u);
  EXPECT_EQ(preview.ambiguous_patients, 1u);
  EXPECT_EQ(preview.annotations, 1u);
  ASSERT_EQ(preview.patients.size(), 2u);
  EXPECT_EQ(preview.patients[0].duplicate_count, 2u);
  EXPECT_TRUE(preview.patients[0].newest_patient_id);
  EXPECT_FALSE(preview.patients[1].matched_patient_id);

  const records::DeltaImportReport report = import(path);
  EXPECT_EQ(report.new_tag_count, preview.new_tag_count);
  EXPECT_EQ(report.new_taxonomy_node_count, preview.new_taxonomy_node_count);
  EXPECT_EQ(report.new_tag_count, 1u);
  EXPECT_EQ(report.annotations, 1u);
}

TEST(DeltaImportReportText, WrittenKeysInOrder) {
  records::DeltaImportReport report;
  report.patients.push_back(records::DeltaPatientOutcome{"p", "L", "F", true, 1, 0, 0, {}});
  const auto written = nlohmann::ordered_json::parse(write_delta_import_report(report));
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "patientsMerged", "patientsCreated", "documentsImported", "documentsSkipped",
                      "newTagCount", "newTaxonomyNodeCount", "annotations", "derivations",
                      "milestoneOverrides", "annotationsSkipped", "derivationsSkipped",
                      "milestoneOverridesSkipped", "ambiguousPatients", "patients"}));
  EXPECT_EQ(written["patients"][0]["targetPosition"], "only");
}

TEST(DeltaImportAuditText, CountsAndAmbiguousSuffix) {
  records::DeltaImportReport report;
  report.documents_imported = 7;
  report.patients_merged = 2;
  report.patients_created = 1;
  report.documents_skipped = 3;
  report.new_tag_count = 4;
  report.new_taxonomy_node_count = 5;
  report.annotations = 6;
  report.derivations = 8;
  report.milestone_overrides = 9;
  report.annotations_skipped = 10;
  report.derivations_skipped = 11;
  report.milestone_overrides_skipped = 12;
  EXPECT_EQ(delta_import_audit_text(report, records::AmbiguousTarget::Oldest),
            "imported a .kddx recent-documents delta: 7 document(s) onto 3 patient(s) (1 "
            "created), 3 duplicate(s) skipped, 4 new tag(s), 5 new node(s), 6 drawing(s), 8 "
            "derivation(s), 9 milestone(s) (10/11/12 dropped)");
  report.ambiguous_patients = 2;
  EXPECT_TRUE(delta_import_audit_text(report, records::AmbiguousTarget::Oldest)
                  .ends_with(" (10/11/12 dropped), 2 patient(s) matched several records (oldest "
                             "used)"));
}

TEST(WindowTimestamp, NormalisedToUtcMilliseconds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string bad = "ValidationError: invalid 'from' date/time (";
  const std::vector<Case> cases = {
      {"2025-03-07T10:00:00+01:00", "2025-03-07T09:00:00.000Z"},
      {"2025-03-07T10:00:00Z", "2025-03-07T10:00:00.000Z"},
      {"2025-03-07t10:00:00.123456789z", "2025-03-07T10:00:00.123Z"},
      {"2025-03-07 23:30:00.5-01:30", "2025-03-08T01:00:00.500Z"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00.000Z"},
      {"2025-03-07T10:00:00", bad + "\"2025-03-07T10:00:00\"): premature end of input"},
      {"2025-02-29T10:00:00Z", bad + "\"2025-02-29T10:00:00Z\"): input is out of range"},
      {"2025-03-07T10:00:00+01:00 ", bad + "\"2025-03-07T10:00:00+01:00 \"): trailing input"},
      {"a\"b\\c\n", bad + "\"a\\\"b\\\\c\\n\"): input contains invalid characters"},
  };
  for (const Case& c : cases) {
    std::string result;
    try {
      result = normalize_window_timestamp(c.input, "from");
    } catch (const AppError& error) {
      result = std::string(error_kind_identifier(error.kind())) + ": " + error.message();
    }
    EXPECT_EQ(result, c.expected) << c.input;
  }
}

}  // namespace
}  // namespace keldrin::transfer
