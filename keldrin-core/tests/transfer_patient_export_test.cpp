// Exporting patients of a real encrypted vault as patient files: what the manifest carries and
// in which order, the blocks, the refusals of the build and of a selection, the destination
// checks with a faked volume, and the round trip through the patient-file import.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/documents/model_group_metadata.hpp"
#include "keldrin/core/platform/volume.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/transfer/patient_export.hpp"
#include "keldrin/core/transfer/patient_import.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"
#include "transfer_import_test_helpers.hpp"
#include "transfer_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using keldrin::testing::error_of;
using keldrin::testing::outcome;

constexpr char kPatient[] = "7c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::uint64_t kMiB = 1'048'576;

std::string doc_id(int n) { return fmt::format("10000000-0000-4000-8000-{:012d}", n); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

nlohmann::ordered_json manifest_json(const fs::path& file) {
  ContainerIndex index = open_patient_export_file(file);
  return nlohmann::ordered_json::parse(index.manifest.begin(), index.manifest.end());
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

class PatientExport : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault;
  keldrin::testing::TempDir out{"keldrin-kdx-out"};
  storage::FileKeySet keys = testing::random_file_keys();

  db::Pool& pool() { return *vault.pool(); }
  const fs::path& data() { return vault.data_folder(); }

  // Rows the vault's foreign keys would refuse: what is left after a partner was removed
  // behind the application's back.
  template <class F>
  void without_foreign_keys(F&& body) {
    db::Connection c = pool().acquire();
    c.execute_batch("PRAGMA foreign_keys = OFF");
    body(c);
    c.execute_batch("PRAGMA foreign_keys = ON");
  }
  template <class... A>
  void run(std::string_view sql, const A&... args) {
    db::Connection c = pool().acquire();
    c.execute(sql, args...);
  }

  std::string add_patient(const std::string& id, const std::string& last,
                          const std::string& created = "2024-01-01T00:00:00.000Z") {
    run("INSERT INTO patients (id, last_name, first_name, date_of_birth, phone, created_at, "
        "updated_at) VALUES (?, ?, 'Ann', '1990-04-01', '555-0100', ?, ?)",
        id, last, created, created);
    return id;
  }

  // A document whose original (and thumbnail) are stored encrypted in the patient's folders.
  void add_document(const std::string& patient, const std::string& id, const std::string& name,
                    const std::string& type, const Bytes& original,
                    const std::optional<Bytes>& thumbnail = std::nullopt,
                    const std::string& thumbnail_name = "thumb.JPEG") {
    const fs::path folder = data() / "patients" / patient;
    fs::create_directories(folder / "originals");
    fs::create_directories(folder / "thumbnails");
    const std::string stored = id + "-" + name;
    storage::write_stored_file_bytes(folder / "originals" / stored, original, &keys);
    std::optional<std::string> thumb;
    if (thumbnail) {
      thumb = id + "-" + thumbnail_name;
      storage::write_stored_file_bytes(folder / "thumbnails" / *thumb, *thumbnail, &keys);
    }
    run("INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, document_date, import_date, thumbnail_filename, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 'application/octet-stream', ?, '2024-05-01', "
        "'2024-05-02T09:00:00.000Z', ?, '2024-05-02', '2024-05-02')",
        id, patient, name, stored, type, static_cast<std::int64_t>(original.size()), thumb);
  }

  void add_group(const std::string& patient, const std::string& id, const std::string& name,
                 const std::vector<std::string>& documents) {
    std::vector<records::ModelGroupMember> members;
    for (const std::string& d : documents) {
      members.push_back(records::ModelGroupMember{d, "part " + d, std::nullopt, std::nullopt, {}});
    }
    add_group_json(patient, id, name, encode_model_group_members(members));
  }
  void add_group_json(const std::string& patient, const std::string& id, const std::string& name,
                      const std::string& members_json) {
    run("INSERT INTO model_groups (id, patient_id, name, members_json, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 'x', 'x')",
        id, patient, name, members_json);
  }

  ExportBundle build(const std::string& patient,
                     const std::optional<std::vector<std::string>>& selection = std::nullopt) {
    return export_patient_file(pool(), data(), patient, selection, &keys);
  }
};

// Three documents, the second with a thumbnail, the third a model in a group that travels.
class ThreeDocuments : public PatientExport {
 protected:
  Bytes jpeg = import::testing::jpeg_with_orientation(import::testing::pattern_image(8, 6, 3), 1);
  Bytes png = import::testing::black_png(6, 4);
  Bytes thumb = import::testing::black_png(2, 2);
  Bytes stl = bytes_of("solid m\nendsolid m\n");

  void SetUp() override {
    add_patient(kPatient, "Cousin");
    add_document(kPatient, doc_id(1), "Scan 01.JPG", "jpg", jpeg);
    add_document(kPatient, doc_id(2), "chart.png", "png", png, thumb);
    add_document(kPatient, doc_id(3), "upper.STL", "stl", stl);
    run("INSERT INTO tags (id, name, tag_type, role) VALUES ('tag-1', 'Ortho', 'document_type', "
        "'independent')");
    run("INSERT INTO document_tags (document_id, tag_id) VALUES (?, 'tag-1')", doc_id(1));
  }
};

TEST_F(ThreeDocuments, WritesHeaderManifestAndBlocksInDocumentOrder) {
  add_group(kPatient, "g-1", "Upper", {doc_id(3)});
  const fs::path file = out / "ann.kdx";
  const std::uint64_t size = run_patient_export(build(kPatient), file, &keys);

  const std::string bytes = transfertest::read_bytes(file);
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(bytes.substr(0, 6), std::string("KDPX\x01\x00", 6));

  ContainerIndex index = open_patient_export_file(file);
  const std::string text(index.manifest.begin(), index.manifest.end());
  const auto manifest = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(manifest.dump(), text);  // compact, keys as written
  const std::vector<std::string> keys_written = keys_of(manifest);
  EXPECT_EQ(keys_written.size(), 15u);
  EXPECT_EQ(keys_written.back(), "modelGroups");
  EXPECT_EQ(manifest["formatVersion"], 3);
  EXPECT_EQ(manifest["sourceContractVersion"], 24);
  EXPECT_EQ(manifest["modelGroups"][0]["name"], "Upper");

  const auto& documents = manifest["documents"];
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0]["originalBlob"]["index"], 0);
  EXPECT_EQ(documents[1]["originalBlob"]["index"], 1);
  EXPECT_EQ(documents[1]["thumbnailBlob"]["index"], 2);
  EXPECT_EQ(documents[2]["originalBlob"]["index"], 3);
  EXPECT_TRUE(documents[0]["thumbnailBlob"].is_null());
  EXPECT_EQ(documents[0]["originalExt"], "jpg");
  EXPECT_EQ(documents[1]["thumbnailExt"], "jpeg");
  EXPECT_EQ(documents[2]["originalExt"], "stl");
  EXPECT_EQ(documents[0]["tags"].dump(), R"(["tag-1"])");
  EXPECT_EQ(manifest["tags"][0]["name"], "Ortho");

  // The blocks hold the plaintexts, and each reference names its block's digest and length.
  const std::vector<Bytes> expected = {jpeg, png, thumb, stl};
  ASSERT_EQ(index.block_count(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(read_block_into_memory(index, i, kInMemoryBlockLimit), expected[i]) << i;
  }
  EXPECT_EQ(documents[1]["thumbnailBlob"]["sha256"], util::sha256_hex(thumb));
  EXPECT_EQ(documents[2]["fileSize"], stl.size());
  EXPECT_EQ(manifest["payloadSha256"],
            util::sha256_hex(std::string_view(bytes).substr(10 + index.manifest.size())));
}

TEST_F(ThreeDocuments, WithoutGroupsManifestHasFourteenKeysAndFormat2) {
  const fs::path file = out / "ann.kdx";
  run_patient_export(build(kPatient), file, &keys);
  const auto manifest = manifest_json(file);
  EXPECT_EQ(keys_of(manifest),
            (std::vector<std::string>{
                "formatVersion", "createdAt", "sourceContractVersion", "payloadSha256", "patient",
                "documents", "tags", "patientTags", "taxonomyNodes", "patientTaxonomy",
                "customFields", "customFieldValues", "timeCategories", "patientRelations"}));
  EXPECT_EQ(manifest["formatVersion"], 2);
}

TEST_F(ThreeDocuments, ImportsIntoAnEqualPatient) {
  add_group(kPatient, "g-1", "Upper", {doc_id(3)});
  const fs::path file = out / "ann.kdx";
  run_patient_export(build(kPatient), file, &keys);

  const records::PatientImportReport report =
      import_patient_file(pool(), data(), file, std::nullopt, &keys);
  EXPECT_EQ(report.documents_imported, 3u);
  db::Connection c = pool().acquire();
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT last_name || '|' || first_name || '|' || date_of_birth || '|' || phone "
                "FROM patients WHERE id = ?",
                report.patient_id),
            "Cousin|Ann|1990-04-01|555-0100");
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM model_groups WHERE patient_id = ?",
                                      report.patient_id),
            1);
  EXPECT_EQ(c.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM document_tags dt JOIN documents d ON d.id = dt.document_id "
                "WHERE d.patient_id = ? AND dt.tag_id = 'tag-1'",
                report.patient_id),
            1);
  // Each original arrives with the same bytes under the same name.
  for (const auto& [name, content] : std::vector<std::pair<std::string, Bytes>>{
           {"Scan 01.JPG", jpeg}, {"chart.png", png}, {"upper.STL", stl}}) {
    const std::string stored = c.query_one<std::string>(
        "SELECT stored_filename FROM documents WHERE patient_id = ? AND original_filename = ?",
        report.patient_id, name);
    EXPECT_EQ(storage::read_stored_file(
                  data() / "patients" / report.patient_id / "originals" / stored, &keys),
              content)
        << name;
  }
}

TEST_F(ThreeDocuments, UpperCaseIdExportsTheSameManifestAndBlocks) {
  std::string upper = kPatient;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ExportBundle lower_bundle = build(kPatient);
  ExportBundle upper_bundle = build(upper);
  upper_bundle.manifest.created_at = lower_bundle.manifest.created_at;
  EXPECT_EQ(json::to_json_text(upper_bundle.manifest), json::to_json_text(lower_bundle.manifest));
  ASSERT_EQ(upper_bundle.blobs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(upper_bundle.blobs[i].source_path, lower_bundle.blobs[i].source_path);
  }
}

TEST_F(ThreeDocuments, InMemoryFileEqualsTheWrittenOne) {
  ExportBundle bundle = build(kPatient);
  ExportBundle copy = bundle;
  const fs::path file = out / "ann.kdx";
  run_patient_export(std::move(bundle), file, &keys);
  const std::vector<std::uint8_t> memory = export_bundle_in_memory(std::move(copy), &keys);
  const std::string written = transfertest::read_bytes(file);
  EXPECT_EQ(std::string(memory.begin(), memory.end()), written);
}

TEST_F(ThreeDocuments, SelectionExportsOnlyThePatientsChosenDocuments) {
  add_patient("8c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6", "Other");
  add_document("8c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6", doc_id(9), "x.pdf", "pdf", bytes_of("x"));
  const ExportBundle bundle = build(kPatient, std::vector<std::string>{doc_id(9), doc_id(2)});
  ASSERT_EQ(bundle.manifest.documents.size(), 1u);
  EXPECT_EQ(bundle.manifest.documents[0].source_id, doc_id(2));
  EXPECT_EQ(bundle.blobs.size(), 2u);  // original and thumbnail

  const ExportBundle none = build(kPatient, std::vector<std::string>{});
  EXPECT_TRUE(none.manifest.documents.empty());
  EXPECT_EQ(none.manifest.format_version, 2u);
}

TEST_F(ThreeDocuments, MissingThumbnailIsLeftOutMissingOriginalEndsTheExport) {
  fs::remove_all(data() / "patients" / kPatient / "thumbnails");
  const ExportBundle bundle = build(kPatient);
  EXPECT_EQ(bundle.blobs.size(), 3u);
  EXPECT_FALSE(bundle.manifest.documents[1].thumbnail_blob);
  EXPECT_FALSE(bundle.manifest.documents[1].thumbnail_ext);
  EXPECT_EQ(bundle.manifest.documents[2].original_blob.index, 2u);

  fs::remove_all(data() / "patients" / kPatient / "originals");
  const AppError error = error_of([&] { build(kPatient); });
  EXPECT_EQ(error.kind(), ErrorKind::IoError);
  EXPECT_TRUE(error.message().starts_with("inspect file: ")) << error.message();
}

TEST_F(ThreeDocuments, ServiceRoadsWriteCompleteFiles) {
  // In memory: a file that passes every check of the import's opening.
  const std::vector<std::uint8_t> package = export_patient_package(pool(), data(), kPatient, &keys);
  const fs::path copy = out / "package.kdx";
  transfertest::write_bytes(copy, std::string(package.begin(), package.end()));
  EXPECT_EQ(open_patient_file(copy).manifest.documents.size(), 3u);

  const fs::path whole = out / "whole.kdx";
  const std::uint64_t written = export_patient_package_to(pool(), data(), kPatient, whole, &keys);
  EXPECT_EQ(written, fs::file_size(whole));
  EXPECT_EQ(open_patient_file(whole).manifest.documents.size(), 3u);

  // A selection: repeats (in any letter case) removed.
  std::string upper = doc_id(2);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const fs::path chosen = out / "chosen.kdx";
  export_documents(pool(), data(), kPatient, {doc_id(2), upper, doc_id(2)}, chosen, &keys);
  const OpenedPatientFile opened = open_patient_file(chosen);
  ASSERT_EQ(opened.manifest.documents.size(), 1u);
  EXPECT_EQ(opened.manifest.documents[0].source_id, doc_id(2));
}

TEST_F(ThreeDocuments, DocumentSelectionRefusals) {
  add_patient("8c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6", "Other");
  add_document("8c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6", doc_id(9), "x.pdf", "pdf", bytes_of("x"));
  const fs::path destination = out / "chosen.kdx";
  const auto attempt = [&](const std::string& patient, const std::vector<std::string>& ids) {
    return outcome([&] { export_documents(pool(), data(), patient, ids, destination, &keys); });
  };
  // The selection is checked before the patient id or anything of the vault.
  EXPECT_EQ(attempt("x", {}), "ValidationError: Select at least one document to export.");
  EXPECT_EQ(attempt(kPatient, {doc_id(9)}),
            "ValidationError: None of the selected documents belong to this patient.");
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(PatientExport, PatientIdRefusals) {
  add_patient(kPatient, "Cousin");
  EXPECT_TRUE(outcome([&] { build("x"); }).starts_with("ValidationError: invalid patient id: "))
      << outcome([&] { build("x"); });
  const std::string unknown = "00000000-0000-4000-8000-00000000abcd";
  EXPECT_EQ(outcome([&] { build(unknown); }), "NotFound: Patient not found: " + unknown);
}

TEST_F(PatientExport, CustomFieldOptions) {
  struct Case {
    std::optional<std::string> options;
    std::string expected;  // the exported options as JSON, or the error's start
  };
  const std::string corrupt =
      "ValidationError: cannot export: a custom field has corrupt options JSON: ";
  const std::vector<Case> cases = {
      {std::nullopt, "null"}, {"   ", "null"},
      {"", "null"},           {R"(["a","b"])", R"(["a","b"])"},
      {"[", corrupt},         {R"({"a":"b"})", corrupt},
      {"[1]", corrupt},
  };
  add_patient(kPatient, "Cousin");
  // A value whose definition is gone still travels; only found definitions are listed.
  without_foreign_keys([&](db::Connection& c) {
    c.execute(
        "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'f-gone', "
        "'kept')",
        std::string(kPatient));
  });
  run("INSERT INTO custom_field_definitions (id, label, field_type, options) "
      "VALUES ('f-1', 'Brand', 'select', NULL)");
  run("INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'f-1', 'a')",
      std::string(kPatient));
  for (const Case& c : cases) {
    run("UPDATE custom_field_definitions SET options = ? WHERE id = 'f-1'", c.options);
    std::string result;
    try {
      const ExportBundle bundle = build(kPatient);
      ASSERT_EQ(bundle.manifest.custom_fields.size(), 1u);
      EXPECT_EQ(bundle.manifest.custom_field_values.size(), 2u);
      result = json::to_json_text(bundle.manifest.custom_fields[0].options);
    } catch (const AppError& error) {
      result = std::string(error_kind_identifier(error.kind())) + ": " + error.message();
    }
    EXPECT_TRUE(result.starts_with(c.expected))
        << (c.options ? *c.options : "(null)") << " gave " << result;
  }
}

TEST_F(PatientExport, RelationsNameTheOtherPatientAndSkipBrokenOnes) {
  add_patient(kPatient, "Cousin");
  const std::string parent = add_patient("8c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6", "Elder");
  const std::string gone = add_patient("9c0a5d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6", "Gone");
  run("INSERT INTO relation_types (id, forward_label, reverse_label) VALUES ('rt-x', 'a', 'b')");
  // The exported patient is the target of the first, the source of the others.
  run("INSERT INTO patient_relations (id, relation_type_id, source_patient_id, target_patient_id, "
      "created_at) VALUES ('r1', '0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a41', ?, ?, '2024-01-01')",
      parent, std::string(kPatient));
  run("INSERT INTO patient_relations (id, relation_type_id, source_patient_id, target_patient_id, "
      "created_at) VALUES ('r2', 'rt-x', ?, ?, '2024-01-02')",
      std::string(kPatient), parent);
  run("INSERT INTO patient_relations (id, relation_type_id, source_patient_id, target_patient_id, "
      "created_at) VALUES ('r3', '0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a40', ?, ?, '2024-01-03')",
      std::string(kPatient), gone);
  without_foreign_keys([&](db::Connection& c) {
    c.execute("DELETE FROM relation_types WHERE id = 'rt-x'");
    c.execute("DELETE FROM patients WHERE id = ?", gone);
  });

  const ExportBundle bundle = build(kPatient);
  ASSERT_EQ(bundle.manifest.patient_relations.size(), 1u);
  const records::RelationStubPayload& stub = bundle.manifest.patient_relations[0];
  EXPECT_EQ(stub.builtin_key, "parent");
  EXPECT_FALSE(stub.patient_is_source);
  EXPECT_EQ(stub.other_last_name, "Elder");
  EXPECT_EQ(stub.other_date_of_birth, "1990-04-01");
}

TEST_F(PatientExport, TaxonomyPathsTimeCategoriesAndMissingParents) {
  add_patient(kPatient, "Cousin");
  add_document(kPatient, doc_id(1), "a.pdf", "pdf", bytes_of("a"));
  without_foreign_keys([&](db::Connection& c) {
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES "
        "('n-root', 'Photos', NULL, 'document', 'document'), "
        "('n-mid', 'Intraoral', 'n-root', 'document', 'document'), "
        "('n-leaf', 'Upper', 'n-mid', 'document', 'document'), "
        "('n-other', 'Lower', 'n-mid', 'document', 'document'), "
        "('n-orphan', 'Lost', 'n-gone', 'document', 'document')");
  });
  for (const char* node : {"n-leaf", "n-orphan", "n-root"}) {
    run("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, ?)", doc_id(1),
        std::string(node));
  }
  run("INSERT INTO time_categories (id, name) VALUES ('tc-1', 'Visit')");
  for (const char* node : {"n-leaf", "n-other", "n-mid", "n-root", "n-orphan"}) {
    run("INSERT INTO time_category_nodes (category_id, node_id) VALUES ('tc-1', ?)",
        std::string(node));
  }
  run("INSERT INTO document_time_tags (document_id, category_id, number) VALUES (?, 'tc-1', 2)",
      doc_id(1));

  keldrin::testing::LogCapture logs({"keldrin_core::transfer::patient_export"});
  const ExportBundle bundle = build(kPatient);
  const records::Manifest& m = bundle.manifest;
  ASSERT_EQ(m.taxonomy_nodes.size(), 2u);  // node id order; the orphan left out
  EXPECT_EQ(m.taxonomy_nodes[0].source_id, "n-leaf");
  EXPECT_EQ(m.taxonomy_nodes[0].path, (std::vector<std::string>{"Photos", "Intraoral", "Upper"}));
  EXPECT_EQ(m.taxonomy_nodes[1].path, (std::vector<std::string>{"Photos"}));
  EXPECT_EQ(m.documents[0].taxonomy_node_ids.size(), 3u);
  EXPECT_EQ(
      logs.matching("export: taxonomy node n-orphan referenced but not found; skipping").size(),
      1u);
  ASSERT_EQ(m.time_categories.size(), 1u);
  std::vector<std::string> carried = m.time_categories[0].node_source_ids;
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (std::vector<std::string>{"n-leaf", "n-orphan", "n-root"}));
}

TEST_F(PatientExport, ModelGroupsTravelOnlyWhole) {
  add_patient(kPatient, "Cousin");
  add_document(kPatient, doc_id(1), "a.stl", "stl", bytes_of("solid a"));
  add_document(kPatient, doc_id(2), "b.stl", "stl", bytes_of("solid b"));
  add_group(kPatient, "g-2", "Both", {doc_id(1), doc_id(2)});
  add_group(kPatient, "g-1", "First", {doc_id(1)});

  const ExportBundle all = build(kPatient);
  ASSERT_EQ(all.manifest.model_groups.size(), 2u);
  EXPECT_EQ(all.manifest.model_groups[0].name, "First");  // group id order
  EXPECT_EQ(all.manifest.format_version, 3u);

  const ExportBundle first = build(kPatient, std::vector<std::string>{doc_id(1)});
  ASSERT_EQ(first.manifest.model_groups.size(), 1u);
  EXPECT_EQ(first.manifest.model_groups[0].name, "First");

  const ExportBundle second = build(kPatient, std::vector<std::string>{doc_id(2)});
  EXPECT_TRUE(second.manifest.model_groups.empty());
  EXPECT_EQ(second.manifest.format_version, 2u);
}

TEST_F(PatientExport, InvalidModelGroupMetadataRefusesTheExport) {
  const std::string valid = encode_model_group_members(
      {records::ModelGroupMember{doc_id(1), "a", std::nullopt, std::nullopt, {}}});
  struct Case {
    const char* what;
    std::string name;
    std::string members;
  };
  const std::vector<Case> cases = {
      {"blank name", "   ", valid},
      {"no members", "G", "[]"},
      {"text after the array", "G", valid + " x"},
      {"one document twice", "G",
       encode_model_group_members(
           {records::ModelGroupMember{doc_id(1), "a", std::nullopt, std::nullopt, {}},
            records::ModelGroupMember{doc_id(1), "b", std::nullopt, std::nullopt, {}}})},
      {"not JSON", "G", "{"},
  };
  add_patient(kPatient, "Cousin");
  for (const Case& c : cases) {
    run("DELETE FROM model_groups");
    // A group naming no exported document is checked all the same.
    add_group_json(kPatient, "g-1", c.name, c.members);
    EXPECT_EQ(outcome([&] { build(kPatient); }),
              "ValidationError: cannot export: a model group has invalid metadata")
        << c.what;
  }
}

TEST_F(PatientExport, ModelGroupQuotaRefusesTheExport) {
  add_patient(kPatient, "Cousin");
  add_document(kPatient, doc_id(1), "a.stl", "stl", bytes_of("solid a"));
  for (int i = 0; i < 1024; ++i) add_group(kPatient, fmt::format("g-{:04d}", i), "G", {doc_id(1)});
  EXPECT_EQ(build(kPatient).manifest.model_groups.size(), 1024u);
  add_group(kPatient, "g-1024", "G", {doc_id(1)});
  EXPECT_EQ(outcome([&] { build(kPatient); }),
            "ValidationError: the patient's model groups exceed the 1024-group or 8 MiB metadata "
            "limit");
}

TEST(ExportSelection, Refusals) {
  const std::string valid = "10000000-0000-4000-8000-000000000001";
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "ValidationError: Select at least one document to export."},
      {std::vector<std::string>(10'000, valid), "ok"},
      {std::vector<std::string>(10'001, valid),
       "ValidationError: Too many documents selected for one export."},
      {{valid, valid.substr(1)}, "ValidationError: A selected document id is not valid."},
      {{"100000000000400080000000000000001"},
       "ValidationError: A selected document id is not valid."},
      {{"10000000000040008000000000000001"},
       "ValidationError: A selected document id is not valid."},
      {{"{" + valid + "}"}, "ValidationError: A selected document id is not valid."},
      {{"g0000000-0000-4000-8000-000000000001"},
       "ValidationError: A selected document id is not valid."},
      {{"10000000-0000-4000-8000-00000000000A"}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { check_document_export_selection(c.ids); }), c.expected)
        << c.ids.size() << " ids";
  }
}

// A bundle of one document whose original is a plain (sparse) file of `length` bytes, so
// that the payload estimate is exactly `estimate`.
ExportBundle bundle_with_estimate(const fs::path& dir, std::uint64_t estimate) {
  const std::uint64_t length = estimate - 8;
  const fs::path source = dir / "block";
  { std::ofstream touch(source, std::ios::binary | std::ios::trunc); }
  fs::resize_file(source, length);
  ExportBundle bundle;
  bundle.manifest = testing::manifest_for(testing::patient());
  records::DocPayload d;
  d.source_id = "d";
  d.original_filename = "d.bin";
  d.file_type = "bin";
  d.mime_type = "application/octet-stream";
  d.original_ext = "bin";
  d.original_blob.len = length;
  bundle.manifest.documents.push_back(d);
  bundle.blobs.push_back({source, length});
  return bundle;
}

TEST_F(PatientExport, FreeSpaceIsReservedAgainstOtherExportsAndGivenBack) {
  ReservedExportBytes& counter = process_reserved_export_bytes();
  const std::uint64_t start = counter.bytes.load();
  const auto unlimited = [](const fs::path&) -> std::optional<std::uint64_t> {
    return std::nullopt;
  };
  // Another export holding 50 MiB.
  auto other = ensure_export_free_space(counter, out / "other.kdx", 50 * kMiB, unlimited);
  const platform::ScopedVolumeFake volume(100 * kMiB, platform::VolumeFileSystem::Other);

  // 15 MiB: 30 + 50 + 16 = 96 MiB needed.
  const fs::path passes = out / "passes.kdx";
  EXPECT_EQ(outcome([&] {
              run_patient_export(bundle_with_estimate(out.path(), 15 * kMiB), passes, nullptr);
            }),
            "ok");
  EXPECT_TRUE(fs::exists(passes));
  EXPECT_EQ(counter.bytes.load(), start + 50 * kMiB);

  // 20 MiB: 40 + 50 + 16 = 106 MiB needed.
  const fs::path refused = out / "refused.kdx";
  EXPECT_EQ(outcome([&] {
              run_patient_export(bundle_with_estimate(out.path(), 20 * kMiB), refused, nullptr);
            }),
            "ValidationError: not enough free space to build this export (106 MB needed, 100 MB "
            "free). Free up space, or export a smaller selection.");
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_EQ(counter.bytes.load(), start + 50 * kMiB);

  // A failed write gives everything back too: the block is shorter than declared.
  ExportBundle broken = bundle_with_estimate(out.path(), kMiB);
  broken.blobs[0].length += 1;
  broken.manifest.documents[0].original_blob.len += 1;
  EXPECT_NE(outcome([&] { run_patient_export(std::move(broken), refused, nullptr); }), "ok");
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_EQ(counter.bytes.load(), start + 50 * kMiB);

  other.reset();
  EXPECT_EQ(counter.bytes.load(), start);
}

TEST_F(PatientExport, Fat32DestinationLimitsOneFile) {
  // No room at all: a payload that passes the file-size check stops at the free-space check.
  std::optional<platform::ScopedVolumeFake> volume;
  volume.emplace(0, platform::VolumeFileSystem::Fat);
  const auto attempt = [&](std::uint64_t estimate) {
    return outcome([&] {
      ExportBundle bundle = bundle_with_estimate(out.path(), 16);
      bundle.blobs[0].length = estimate - 8;
      run_patient_export(std::move(bundle), out / "big.kdx", nullptr);
    });
  };
  EXPECT_TRUE(attempt(4'294'967'295).starts_with("ValidationError: not enough free space"));
  EXPECT_EQ(attempt(4'294'967'296),
            "ValidationError: the destination drive cannot hold a file this large (its file "
            "system limits one file to 4095 MB). Choose a drive formatted as NTFS or exFAT, or "
            "export a smaller selection.");
  volume.reset();
  volume.emplace(0, platform::VolumeFileSystem::Other);
  EXPECT_TRUE(attempt(4'294'967'296).starts_with("ValidationError: not enough free space"));
}

}  // namespace
}  // namespace keldrin::transfer
