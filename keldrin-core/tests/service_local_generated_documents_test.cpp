// Picture slots and generated documents of the local service over a real vault.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "template_package_fixtures.hpp"

namespace keldrin::service {
namespace {

using testing::make_patient;
using testing::outcome;
using testing::ServiceVault;
using testing::store_document;

records::ResolveSlot manual(std::string tag, std::optional<std::string> document_id) {
  return {std::move(tag), "manualPick", std::nullopt, std::move(document_id)};
}

TEST(GeneratedDocuments, SlotsResolveOnlyToPicturesOfThePatient) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  const std::vector<std::uint8_t> bytes(64, 7);
  const auto own_picture = store_document(vault, patient.id, "front.png", bytes);
  const auto own_pdf = store_document(vault, patient.id, "letter.pdf", bytes);
  const auto foreign_picture = store_document(vault, other.id, "side.png", bytes);
  std::string upper = own_picture.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const auto resolved = vault.service().resolve_template_images(
      patient.id,
      {manual("a", own_picture.id), manual("b", own_pdf.id), manual("c", foreign_picture.id),
       manual("d", "not-an-id"), manual("e", std::nullopt), manual("f", upper),
       records::ResolveSlot{"g", "last", std::nullopt, own_picture.id},
       records::ResolveSlot{"h", "sideways", std::nullopt, own_picture.id}});
  ASSERT_EQ(resolved.size(), 8u);
  std::vector<bool> filled;
  for (const auto& image : resolved) {
    filled.push_back(image.stored_filename.has_value());
    EXPECT_EQ(image.stored_filename.has_value(), image.document_id.has_value());
    EXPECT_EQ(image.mime.has_value(), image.document_id.has_value());
  }
  EXPECT_EQ(filled, (std::vector<bool>{true, false, false, false, false, true, false, false}));
  EXPECT_EQ(resolved[0].stored_filename, own_picture.stored_filename);
  EXPECT_EQ(resolved[5].document_id, upper);

  EXPECT_EQ(
      outcome([&] {
        vault.service().resolve_template_images(patient.id, {manual("a", {}), manual("a", {})});
      }),
      "ValidationError: duplicate image tag: a");
  std::vector<records::ResolveSlot> many;
  for (int i = 0; i < 257; ++i) many.push_back(manual("t" + std::to_string(i), {}));
  EXPECT_EQ(outcome([&] { vault.service().resolve_template_images(patient.id, many); }),
            "ValidationError: a template can have at most 256 image slots");
  many.pop_back();
  EXPECT_EQ(vault.service().resolve_template_images(patient.id, many).size(), 256u);
  EXPECT_EQ(outcome([&] { vault.service().resolve_template_images("../x", {}); }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
}

TEST(GeneratedDocuments, FinishedFilesBecomeDocumentsOfThePatient) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto docx = testing::packages::package_bytes("docx");
  const auto saved = vault.service().save_generated_document(patient.id, "Recall letter", docx, {});
  EXPECT_EQ(saved.patient_id, patient.id);
  EXPECT_TRUE(saved.original_filename.ends_with(".docx")) << saved.original_filename;

  const std::string chosen = util::new_uuid_v4();
  std::string upper = chosen;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome([&] {
              vault.service().generate_template_document(patient.id, "x.docx", docx, {}, upper);
            }),
            "ValidationError: document id is invalid");
  EXPECT_EQ(vault.service().generate_template_document(patient.id, "x.docx", docx, {}, chosen).id,
            chosen);
  EXPECT_EQ(vault.service().list_documents(patient.id).size(), 2u);
}

}  // namespace
}  // namespace keldrin::service
