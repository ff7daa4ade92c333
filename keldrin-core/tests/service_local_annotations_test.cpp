// Drawing layers, drawing settings, pictures exported from drawings, uploads and model groups
// through the local service on a real encrypted vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/image.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::make_patient;
using testing::outcome;
using testing::ServiceVault;
using testing::store_document;

constexpr char kLayer[] = R"({"schemaVersion":1,"marks":[]})";

std::vector<std::uint8_t> small_png() {
  import::Image image;
  image.width = 3;
  image.height = 3;
  image.bands = 3;
  image.pixels.assign(27, 128);
  return import::encode_image(image, import::ImageFormat::Png, 90);
}

TEST(LocalAnnotations, LayersFollowTheirTokenAndStayWithTheirPatient) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  const auto document = store_document(vault, patient.id, "a.png", small_png());

  EXPECT_EQ(outcome([&] {
              vault.service().save_document_annotations(patient.id, document.id, kLayer,
                                                        "2026-01-01T00:00:00.000Z");
            }),
            "Conflict: the drawing layer was removed since it was loaded \u2014 reload before "
            "saving");
  const auto first =
      vault.service().save_document_annotations(patient.id, document.id, kLayer, std::nullopt);
  EXPECT_EQ(outcome([&] {
              vault.service().save_document_annotations(patient.id, document.id, kLayer, {});
            }),
            "Conflict: a drawing layer was saved from another window \u2014 reload before saving");
  // The clock stands still: the second save still gets a later token.
  const auto second =
      vault.service().save_document_annotations(patient.id, document.id, kLayer, first.updated_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_TRUE(vault.service().get_document_annotations(patient.id, document.id).has_value());
  EXPECT_FALSE(vault.service().get_document_annotations(other.id, document.id).has_value());
  EXPECT_EQ(outcome([&] { vault.service().get_document_annotations("a\\b", document.id); }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
}

TEST(LocalAnnotations, SettingsFallBackToDefaultsWhenStoredTextDoesNotRead) {
  ServiceVault vault;
  auto& pool = *vault.vault().pool();
  EXPECT_TRUE(vault.service().get_annotation_settings().palette_colors.empty());
  EXPECT_EQ(vault.service().get_annotation_objects().schema_version, 1);

  config::set_config_value(pool, "annotation_settings",
                           R"({"exportNodeIds":["n1"],"paletteColors":["#ff0000","#00ff00"]})");
  const auto settings = vault.service().get_annotation_settings();
  EXPECT_EQ(settings.export_node_ids, std::vector<std::string>{"n1"});
  EXPECT_EQ(settings.palette_colors.size(), 2u);

  for (const char* broken : {"{not json", R"({"exportNodeIds":"n1","paletteColors":[]})"}) {
    config::set_config_value(pool, "annotation_settings", broken);
    config::set_config_value(pool, "annotation_objects", broken);
    EXPECT_TRUE(vault.service().get_annotation_settings().export_node_ids.empty()) << broken;
    EXPECT_TRUE(vault.service().get_annotation_objects().objects.empty()) << broken;
  }
}

TEST(LocalAnnotations, ExportedDrawingBecomesADerivedDocumentDatedLikeItsSource) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  const auto source = store_document(vault, patient.id, "a.png", small_png());

  struct Case {
    std::string name;
    std::size_t size;
    std::string source_patient;
    std::string expected;
  };
  const std::vector<Case> refused{
      {"folder/drawing", 10, patient.id,
       "ValidationError: export file name: no file extension, so the file type is unknown"},
      {"drawing.png", 0, patient.id, "ValidationError: the exported picture is empty"},
      {"drawing.png", 67'108'865, patient.id,
       "ValidationError: the exported picture exceeds the 64 MB limit"},
      {"drawing.png", 10, other.id,
       "NotFound: the picture this drawing was made over is not in this patient's file"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(outcome([&] {
                vault.service().export_annotated_image(c.source_patient, source.id, c.name,
                                                       std::vector<std::uint8_t>(c.size, 1), {});
              }),
              c.expected)
        << c.name << " " << c.size;
  }
  EXPECT_EQ(vault.service().list_documents(patient.id).size(), 1u);
  EXPECT_TRUE(vault.service().list_documents(other.id).empty());

  vault.clock().advance(std::chrono::hours(5));
  const std::string id = vault.service().export_annotated_image(
      patient.id, source.id, "C:\\drawings\\drawing.png", small_png(), std::nullopt);
  const auto documents = vault.service().list_documents(patient.id);
  ASSERT_EQ(documents.size(), 2u);
  const auto made =
      std::find_if(documents.begin(), documents.end(), [&](const auto& d) { return d.id == id; });
  ASSERT_NE(made, documents.end());
  EXPECT_EQ(made->document_date, source.document_date);
  EXPECT_EQ(made->original_filename, "drawing.png");
  const auto derivations = vault.service().list_document_derivations(patient.id);
  ASSERT_EQ(derivations.size(), 1u);
  EXPECT_EQ(derivations.front().source_document_id, source.id);
  EXPECT_EQ(derivations.front().origin, "drawing");
}

TEST(LocalUploads, PastedAndDiskFilesBecomeDocuments) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto empty = vault.service().upload(patient.id, {}, std::nullopt);
  EXPECT_EQ(empty.imported + empty.skipped, 0u);
  EXPECT_TRUE(empty.errors.empty());

  const auto pasted = vault.service().upload(
      patient.id, {{"empty.png", {}}, {"photo.png", small_png()}}, std::nullopt);
  EXPECT_EQ(pasted.imported, 1u);
  EXPECT_EQ(pasted.errors, std::vector<std::string>{"pasted file 1: the file is empty"});
  ASSERT_EQ(pasted.document_ids.size(), 1u);
  EXPECT_EQ(vault.service().read_document_file(
                patient.id, "originals",
                vault.service().list_documents(patient.id).front().stored_filename),
            small_png());

  const fs::path source = vault.data_folder().parent_path() / "scan.png";
  {
    const auto bytes = small_png();
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The patient's id as a caller may spell it: the files still land in its one folder.
  std::string upper = patient.id;
  for (char& c : upper) c = static_cast<char>(::toupper(c));
  const auto streamed =
      vault.service().upload_document_stream(upper, {source.string()}, std::nullopt);
  EXPECT_EQ(streamed.imported, 1u);
  EXPECT_EQ(vault.service().list_documents(patient.id).size(), 2u);
  EXPECT_EQ(vault.service().upload(upper, {{"second.png", small_png()}}, std::nullopt).imported,
            1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(vault.data_folder() / "patients"),
                          fs::directory_iterator()),
            1);
  EXPECT_EQ(outcome([&] {
              vault.service().upload_document_stream("00000000-0000-4000-8000-000000000000",
                                                     {source.string()}, std::nullopt);
            }),
            "NotFound: Patient not found: 00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(outcome([&] { vault.service().upload("../p", {}, std::nullopt); }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
}

TEST(LocalModelGroups, DeletesNeedTheCurrentToken) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto jaw = store_document(vault, patient.id, "jaw.stl", std::vector<std::uint8_t>(84, 0));
  records::SaveModelGroupParams params;
  params.patient_id = patient.id;
  params.name = "Upper and lower";
  params.members.push_back({jaw.id, "Jaw", std::nullopt, std::nullopt, {}});
  const auto group = vault.service().save_model_group(params);
  const std::string conflict =
      "Conflict: the model group changed or was removed; reload before saving";
  EXPECT_EQ(outcome([&] { vault.service().delete_model_group(patient.id, group.id, {}); }),
            conflict);
  EXPECT_EQ(outcome([&] {
              vault.service().delete_model_group(patient.id, group.id, "2000-01-01T00:00:00.000Z");
            }),
            conflict);
  params.id = group.id;
  EXPECT_EQ(outcome([&] { vault.service().save_model_group(params); }), conflict);
  EXPECT_EQ(vault.service().list_model_groups(patient.id).size(), 1u);
  vault.service().delete_model_group(patient.id, group.id, group.updated_at);
  EXPECT_TRUE(vault.service().list_model_groups(patient.id).empty());
  EXPECT_EQ(vault.service().list_documents(patient.id).size(), 1u);
  EXPECT_EQ(outcome([&] { vault.service().list_model_groups("a\\b"); }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
}

}  // namespace
}  // namespace keldrin::service
