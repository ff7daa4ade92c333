#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/transfer/manifest_validation.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "transfer_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

using testing::outcome;
using namespace transfertest;

records::ModelGroupMember member(std::string document_id) {
  records::ModelGroupMember m;
  m.document_id = std::move(document_id);
  m.name = "Upper jaw";
  return m;
}

class TransferManifestValidation : public ::testing::Test {
 protected:
  testing::TempDir dir_{"transfer-validation"};

  // Two JPEG documents with thumbnails and one STL, five blocks in all.
  fs::path five_block_file() {
    records::Manifest m = minimal_manifest();
    m.documents = {document("d1", "jpg", 0, 1), document("d2", "jpg", 2, 3),
                   document("d3", "stl", 4)};
    return write_patient_file(dir_.path(), "five.kdx", m,
                              {"jpeg one", "thumb one", "jpeg two", "thumb two", "solid"});
  }

  std::string open_outcome(const fs::path& path) {
    return outcome([&] { open_patient_file(path); });
  }
};

TEST_F(TransferManifestValidation, AWrittenFilePassesAndEditsOfItAreRefusedInOrder) {
  const std::string mismatch = "ValidationError: " + std::string(kPayloadHashMismatch);
  struct Case {
    std::string name;
    std::function<void(records::Manifest&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](records::Manifest&) {}, "ok"},
      {"format 3", [](records::Manifest& m) { m.format_version = 3; }, "ok"},
      {"format 4", [](records::Manifest& m) { m.format_version = 4; },
       "ValidationError: this patient file was created by a newer version of Keldrin (format 4); "
       "please update first"},
      {"upper-case payload digest",
       [](records::Manifest& m) {
         std::transform(m.payload_sha256.begin(), m.payload_sha256.end(), m.payload_sha256.begin(),
                        [](unsigned char c) { return std::toupper(c); });
       },
       mismatch},
      {"model groups at format 2",
       [](records::Manifest& m) {
         m.model_groups = {{"Set", {member("d3")}}};
       },
       "ValidationError: saved model groups require transfer format 3 or newer"},
      {"model group at format 3",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.model_groups = {{"Set", {member("d3")}}};
       },
       "ok"},
      {"model group naming a JPEG",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.model_groups = {{"Set", {member("d1")}}};
       },
       "ValidationError: a model group references a document that is not STL or PLY"},
      {"model group naming no document of the file",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.model_groups = {{"Set", {member("elsewhere")}}};
       },
       "ValidationError: a model group references a document outside its patient entry"},
      {"model group rules run before the payload digest",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.payload_sha256 = "0";
         m.model_groups = {{"", {member("d3")}}};
       },
       "ValidationError: the model group name must contain 1 to 1024 bytes of text"},
      {"jpeg against jpg", [](records::Manifest& m) { m.documents[1].file_type = "jpeg"; },
       "ValidationError: The import document metadata is invalid"},
      {"JPG against .jpg",
       [](records::Manifest& m) {
         m.documents[1].file_type = "JPG";
         m.documents[1].original_ext = ".jpg";
       },
       "ok"},
      {"a document listed twice, refused before its blocks are looked at",
       [](records::Manifest& m) {
         m.documents.push_back(m.documents[0]);
         m.documents.back().original_blob.index = 99;
       },
       "ValidationError: " + std::string(kDocumentListedTwice)},
      {"4 of 5 blocks referenced",
       [](records::Manifest& m) { m.documents[1].thumbnail_blob.reset(); },
       "ValidationError: the file failed its integrity check (1 of 5 payload blocks are not "
       "referenced by its index) — it may be corrupted or truncated"},
      {"two documents naming one block count it once",
       [](records::Manifest& m) { m.documents[1].thumbnail_blob = m.documents[0].thumbnail_blob; },
       "ValidationError: the file failed its integrity check (1 of 5 payload blocks are not "
       "referenced by its index) — it may be corrupted or truncated"},
      {"thumbnail naming block 5 of 5",
       [](records::Manifest& m) {
         m.documents[2].thumbnail_blob = records::BlobRef{5, "", 0};
       },
       "ValidationError: the file references a missing data block (#5)"},
      {"block length off by one",
       [](records::Manifest& m) { m.documents[2].original_blob.len += 1; },
       "ValidationError: " + std::string(kBlockIntegrityFailed)},
      {"block digest in upper case",
       [](records::Manifest& m) {
         std::string& s = m.documents[2].original_blob.sha256;
         std::transform(s.begin(), s.end(), s.begin(),
                        [](unsigned char c) { return std::toupper(c); });
       },
       "ValidationError: " + std::string(kBlockIntegrityFailed)},
      {"original pointing at another document's block",
       [](records::Manifest& m) { m.documents[0].original_blob.index = 2; },
       "ValidationError: " + std::string(kBlockIntegrityFailed)},
  };
  for (const Case& c : cases) {
    const fs::path path = five_block_file();
    edit_manifest(path, c.edit);
    EXPECT_EQ(open_outcome(path), c.expected) << c.name;
  }
}

TEST_F(TransferManifestValidation, AFlippedPayloadByteFailsTheIntegrityCheck) {
  const std::string mismatch = "ValidationError: " + std::string(kPayloadHashMismatch);
  const fs::path path = five_block_file();
  const std::string whole = read_bytes(path);
  const std::size_t payload = 10 + manifest_text_of(path).size();
  // The block count, a length field and the last data byte: each is covered by the digest.
  for (std::size_t at : {payload, payload + 4, whole.size() - 1}) {
    std::string flipped = whole;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    write_bytes(path, flipped);
    const std::string result = open_outcome(path);
    // A changed count or length already breaks the structure; a changed data byte the digest.
    if (at == whole.size() - 1) {
      EXPECT_EQ(result, mismatch);
    } else {
      EXPECT_EQ(result.rfind("ValidationError: ", 0), 0u) << result;
      EXPECT_NE(result, "ok");
    }
  }
}

TEST_F(TransferManifestValidation, ModelGroupRulesRefuseWithTheirOwnSentence) {
  const auto with_member = [](const std::function<void(records::ModelGroupMember&)>& edit) {
    return [edit](records::Manifest& m) {
      m.format_version = 3;
      records::ModelGroupMember one = member("d3");
      edit(one);
      m.model_groups = {{"Set", {one}}};
    };
  };
  const std::string mixed_case(32, 'a');
  const std::string fingerprint = mixed_case + std::string(32, 'F');
  struct Case {
    std::string name;
    std::function<void(records::Manifest&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"split source with a mixed-case fingerprint and no algorithm",
       with_member([&](records::ModelGroupMember& x) {
         x.source_sha256 = fingerprint;
         x.parts = {{"p1", "Crown", {1, 2}}};
       }),
       "ok"},
      {"algorithm differing in case", with_member([&](records::ModelGroupMember& x) {
         x.source_sha256 = fingerprint;
         x.component_algorithm = "Position-connectivity-v1";
         x.parts = {{"p1", "Crown", {1}}};
       }),
       "ValidationError: split model sources require a supported component algorithm; unsplit "
       "sources must omit it"},
      {"unsplit source with a part", with_member([](records::ModelGroupMember& x) {
         x.parts = {{"p1", "Crown", {1}}};
       }),
       "ValidationError: split model sources require a SHA256 fingerprint; unsplit sources must "
       "omit it"},
      {"component 7 twice in one part", with_member([&](records::ModelGroupMember& x) {
         x.source_sha256 = fingerprint;
         x.parts = {{"p1", "Crown", {7, 7}}};
       }),
       "ValidationError: a component may belong to only one part of a model source"},
      {"a tab in the group name",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.model_groups = {{"Up\tper", {member("d3")}}};
       },
       "ValidationError: the model group name must contain 1 to 1024 bytes of text"},
      {"group name of 1,024 bytes",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.model_groups = {{std::string(1024, 'g'), {member("d3")}}};
       },
       "ok"},
      {"group name of 1,025 bytes",
       [](records::Manifest& m) {
         m.format_version = 3;
         m.model_groups = {{std::string(1025, 'g'), {member("d3")}}};
       },
       "ValidationError: the model group name must contain 1 to 1024 bytes of text"},
  };
  for (const Case& c : cases) {
    const fs::path path = five_block_file();
    edit_manifest(path, c.edit);
    EXPECT_EQ(open_outcome(path), c.expected) << c.name;
  }
}

TEST_F(TransferManifestValidation, StlxIsNotAModelType) {
  records::Manifest m = minimal_manifest();
  m.format_version = 3;
  m.documents = {document("d1", "stlx", 0), document("d2", "STL", 1)};
  m.model_groups = {{"Set", {member("d2")}}};
  EXPECT_EQ(open_outcome(write_patient_file(dir_.path(), "a.kdx", m, {"x", "y"})), "ok");
  m.model_groups = {{"Set", {member("d1")}}};
  EXPECT_EQ(open_outcome(write_patient_file(dir_.path(), "b.kdx", m, {"x", "y"})),
            "ValidationError: a model group references a document that is not STL or PLY");
}

TEST_F(TransferManifestValidation, DeltasCheckSizesAndRepeatsAcrossPatients) {
  const auto delta_file = [&](const std::string& name,
                              const std::function<void(records::DeltaManifest&)>& edit) {
    records::DeltaManifest d;
    d.format_version = 2;
    d.created_at = "2025-03-07T14:05:09.120Z";
    d.source_contract_version = 24;
    d.window_from = "2025-03-01T00:00:00.000Z";
    d.window_to = "2025-03-07T00:00:00.000Z";
    records::DeltaPatientEntry a;
    a.patient = minimal_manifest().patient;
    a.documents = {document("d1", "jpg", 0)};
    records::DeltaPatientEntry b = a;
    b.patient.first_name = "John";
    b.documents = {document("d2", "stl", 1)};
    d.patients = {a, b};
    std::vector<StagedBlob> staged;
    const std::vector<std::string> blocks = {"jpeg", "solid"};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      write_bytes(dir_ / ("delta-block-" + std::to_string(i)), blocks[i]);
      staged.push_back({dir_ / ("delta-block-" + std::to_string(i)), blocks[i].size()});
    }
    const fs::path path = dir_ / name;
    write_export_bundle(kDeltaFileSignature, d, staged, nullptr, path, nullptr);
    records::DeltaManifest written =
        json::from_json_text<records::DeltaManifest>(manifest_text_of(path));
    edit(written);
    replace_manifest(path, json::to_json_text(written));
    return path;
  };
  struct Case {
    std::string name;
    std::function<void(records::DeltaManifest&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](records::DeltaManifest&) {}, "ok"},
      {"format 4", [](records::DeltaManifest& d) { d.format_version = 4; },
       "ValidationError: this file was created by a newer version of Keldrin (format 4); please "
       "update first"},
      {"one source id in two patients",
       [](records::DeltaManifest& d) { d.patients[1].documents[0].source_id = "d1"; },
       "ValidationError: " + std::string(kDocumentListedTwice)},
      {"declared size one byte off",
       [](records::DeltaManifest& d) { d.patients[1].documents[0].file_size += 1; },
       "ValidationError: " + std::string(kDeclaredSizeMismatch)},
      {"payload digest checked before model groups",
       [](records::DeltaManifest& d) {
         d.payload_sha256 = "x";
         d.patients[0].model_groups = {{"Set", {member("d1")}}};
       },
       "ValidationError: " + std::string(kPayloadHashMismatch)},
      {"model groups of a delta at format 2",
       [](records::DeltaManifest& d) {
         d.patients[1].model_groups = {{"Set", {member("d2")}}};
       },
       "ValidationError: saved model groups require transfer format 3 or newer"},
      {"a member naming another patient's document",
       [](records::DeltaManifest& d) {
         d.format_version = 3;
         d.patients[0].model_groups = {{"Set", {member("d2")}}};
       },
       "ValidationError: a model group references a document outside its patient entry"},
  };
  for (const Case& c : cases) {
    const fs::path path = delta_file("delta.kddx", c.edit);
    EXPECT_EQ(outcome([&] { open_delta_file(path); }), c.expected) << c.name;
  }
}

TEST(TransferExtensionRule, KeepsTenLowerCaseLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"STL", "stl"},         {".stl", "stl"}, {"a.b.c.d.e.f.g", "abcdefg"},
      {"-_ .", ""},           {"MP4", "mp4"},  {"abcdefghijKLM", "abcdefghij"},
      {"j\xc3\xa9pg", "jpg"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_extension(text), expected) << text;
}

TEST(TransferImportCatalog, RefusesEntriesTheVaultWouldNotStore) {
  const std::string invalid = "ValidationError: The import catalog is invalid";
  const std::string too_deep =
      "ValidationError: The import file contains a tag tree more than 32 levels deep, which is "
      "not supported.";
  const auto path_of = [](std::size_t n) { return std::vector<std::string>(n, "Level"); };
  const records::TagPayload tag{"t1", "Implant", "patient", "associated"};
  const records::TaxNodePayload node{"n1", "r1", "document", {"Root"}, false};
  const records::CustomFieldPayload field{"f1", "Colour", "select", "patient",
                                          std::vector<std::string>{"red"}};
  struct Case {
    std::string name;
    std::vector<records::TagPayload> tags;
    std::vector<records::TaxNodePayload> nodes;
    std::vector<records::CustomFieldPayload> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid entries", {tag}, {node}, {field}, "ok"},
      {"33 path names", {}, {{"n", "r", "patient", path_of(33), false}}, {}, "ok"},
      {"34 path names", {}, {{"n", "r", "patient", path_of(34), false}}, {}, too_deep},
      {"no path names", {}, {{"n", "r", "patient", {}, false}}, {}, invalid},
      {"blank path name", {}, {{"n", "r", "patient", {"Root", " \t"}, false}}, {}, invalid},
      {"unknown scope", {}, {{"n", "r", "Patient", {"Root"}, false}}, {}, invalid},
      {"tag type with a capital", {{"t", "Implant", "Patient", "associated"}}, {}, {}, invalid},
      {"blank tag name", {{"t", " ", "smart", "independent"}}, {}, {}, invalid},
      {"unknown role", {{"t", "Implant", "document_type", "primary"}}, {}, {}, invalid},
      {"dropdown with only blank choices",
       {},
       {},
       {{"f", "Colour", "select", "patient", std::vector<std::string>{" ", ""}}},
       invalid},
      {"unknown field type", {}, {}, {{"f", "Colour", "bool", "patient", {}}}, invalid},
      {"20,001 taxonomy entries",
       {},
       std::vector<records::TaxNodePayload>(20'001, node),
       {},
       invalid},
      {"100,001 path names",
       {},
       std::vector<records::TaxNodePayload>(3'031, {"n", "r", "patient", path_of(33), false}),
       {},
       invalid},
      {"100,000 path names",
       {},
       [&] {
         std::vector<records::TaxNodePayload> nodes(3'030,
                                                    {"n", "r", "patient", path_of(33), false});
         nodes.push_back({"n", "r", "patient", path_of(10), false});
         return nodes;
       }(),
       {},
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { validate_import_catalog(c.tags, c.nodes, c.fields); }), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace keldrin::transfer
