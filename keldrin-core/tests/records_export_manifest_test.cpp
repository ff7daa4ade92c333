#include <gtest/gtest.h>

#include <string>

#include "keldrin/core/records/export_manifest.hpp"

namespace keldrin::records {
namespace {

ExportManifest sample_manifest() {
  ExportPatientEntry bare;
  bare.id = "p1";
  bare.folder = "Doe_Jane_p1";
  bare.last_name = "Doe";
  bare.first_name = "Jane";
  bare.date_of_birth = "1970-01-01";
  ExportDocumentEntry doc;
  doc.original_filename = "scan.jpg";
  doc.exported_filename = "2024-01-02_scan.jpg";
  doc.file_type = "jpg";
  doc.mime_type = "image/jpeg";
  doc.document_date = "2024-01-02";
  doc.import_date = "2024-01-03T00:00:00.000Z";
  doc.tags = {"Implant"};
  doc.time_appointments = {"Visit 1"};
  bare.documents = {doc};

  ExportPatientEntry full = bare;
  full.id = "p2";
  full.folder = "Roe_Rick_p2";
  full.phone = "1";
  full.insurance_id = "I";
  full.taxonomy = {{"Ortho / Class II", {16, 26}}};
  full.custom_fields = {{"Colour", "blue"}};
  full.documents[0].notes = "n";
  full.documents[0].exported_filename = "x.jpg";

  return {"2024-05-06T07:08:09.010Z", 24, {bare, full}, {{"p2", "d9", "lost.pdf", "missing file"}}};
}

TEST(ExportManifestRecords, ManifestIsWrittenPrettyWithEveryKey) {
  ExportManifest m = sample_manifest();
  m.patients.resize(1);
  const std::string expected = R"({
  "exportedAt": "2024-05-06T07:08:09.010Z",
  "contractVersion": 24,
  "patients": [
    {
      "id": "p1",
      "folder": "Doe_Jane_p1",
      "last_name": "Doe",
      "first_name": "Jane",
      "date_of_birth": "1970-01-01",
      "phone": null,
      "email": null,
      "address": null,
      "referring_practitioner": null,
      "notes": null,
      "gender": null,
      "insurance_id": null,
      "tags": [],
      "taxonomy": [],
      "custom_fields": [],
      "documents": [
        {
          "original_filename": "scan.jpg",
          "exported_filename": "2024-01-02_scan.jpg",
          "file_type": "jpg",
          "mime_type": "image/jpeg",
          "document_date": "2024-01-02",
          "import_date": "2024-01-03T00:00:00.000Z",
          "notes": null,
          "tags": [
            "Implant"
          ],
          "taxonomy": [],
          "time_appointments": [
            "Visit 1"
          ]
        }
      ]
    }
  ],
  "errors": [
    {
      "patientId": "p2",
      "documentId": "d9",
      "originalFilename": "lost.pdf",
      "reason": "missing file"
    }
  ]
})";
  EXPECT_EQ(json::to_json_text(m, /*pretty=*/true), expected);

  const std::string second = json::to_json_text(sample_manifest().patients[1]);
  EXPECT_NE(second.find(R"("insurance_id":"I","tags":[],"taxonomy":[{"path":"Ortho / Class II",)"
                        R"("teeth":[16,26]}],"custom_fields":[{"label":"Colour","value":"blue"}])"),
            std::string::npos)
      << second;
}

TEST(ExportManifestRecords, WrittenManifestReadsBackAsTheReducedRecord) {
  const std::string text = json::to_json_text(sample_manifest(), /*pretty=*/true);
  auto legacy = json::from_json_text<LegacyExportManifest>(text);
  EXPECT_EQ(legacy.exported_at, "2024-05-06T07:08:09.010Z");
  EXPECT_EQ(legacy.contract_version, 24u);
  ASSERT_EQ(legacy.patients.size(), 2u);
  EXPECT_EQ(legacy.patients[0].folder, "Doe_Jane_p1");
  ASSERT_EQ(legacy.patients[0].documents.size(), 1u);
  EXPECT_EQ(legacy.patients[0].documents[0].exported_filename, "2024-01-02_scan.jpg");
  EXPECT_EQ(legacy.patients[1].folder, "Roe_Rick_p2");
  EXPECT_EQ(legacy.patients[1].documents[0].exported_filename, "x.jpg");

  auto positional = json::from_json_text<LegacyExportManifest>(R"(["t",[["f",[["a.jpg"]]]],3])");
  EXPECT_EQ(positional.patients[0].documents[0].exported_filename, "a.jpg");
}

TEST(ExportManifestRecords, ReducedReaderRefusesBadShapesWithItsMessages) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({"exportedAt":"t","contractVersion":1,"patients":[{"folder":"f"}]})",
       "missing field `documents` at line 1 column 64"},
      {R"({"exportedAt":"t","contractVersion":1,"patients":[{"folder":"f","documents":null}]})",
       "invalid type: null, expected a sequence at line 1 column 80"},
      {R"({"exportedAt":"t","contractVersion":-1,"patients":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"exportedAt":"t","contractVersion":1.5,"patients":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {R"({"exportedAt":"t","contractVersion":1})", "missing field `patients` at line 1 column 38"},
      {R"({"exportedAt":"t","contractVersion":1,"patients":[{"folder":"f","folder":"g"}]})",
       "duplicate field `folder` at line 1 column 72"},
      {R"({"exportedAt":"t","contractVersion":1,"patients":[{"folder":"f","documents":[{}]}]})",
       "missing field `exported_filename` at line 1 column 79"},
      {R"({"exportedAt":"t","contractVersion":1,"patients":[{"folder":7,"documents":[]}]})",
       "invalid type: integer `7`, expected a string at line 1 column 61"},
      {R"(["t",[["f",[[]]]],3])",
       "invalid length 0, expected struct LegacyExportDocument with 1 element at line 1 column 14"},
      {R"(["t",[["f"]],3])",
       "invalid length 1, expected struct LegacyExportPatient with 2 elements at line 1 column 11"},
      {R"(["t",[]])",
       "invalid length 2, expected struct LegacyExportManifest with 3 elements at line 1 column 8"},
  };
  for (const auto& c : cases) {
    try {
      json::from_json_text<LegacyExportManifest>(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(e.message(), c.message) << c.input;
    }
  }
}

}  // namespace
}  // namespace keldrin::records
