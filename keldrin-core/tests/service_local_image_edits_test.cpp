// Picture edits through the local service on a real encrypted vault: the edit generation and
// lease on the row, the pristine copy kept before the first edit, restore, and the batch rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/image.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "wait.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::make_patient;
using testing::outcome;
using testing::ServiceVault;
using testing::store_document;

// A 4 x 2 RGB picture whose pixels all differ, stored losslessly as PNG.
import::Image four_by_two(){import::Image image;
image.width = 4;
image.height = 2;
image.bands = 3;
for (std::uint8_t i = 0; i < 8; ++i) {
  image.pixels.insert(image.pixels.end(),
                      {static_cast<std::uint8_t>(i * 30), static_cast<std::uint8_t>(200 - i * 20),
                       static_cast<std::uint8_t>(i * 7)});
}
return image;
}  // namespace

std::vector<std::uint8_t> png_bytes() {
  return import::encode_image(four_by_two(), import::ImageFormat::Png, 90);
}

struct EditState {
  std::int64_t generation = 0;
  bool leased = false;
  std::string updated_at;
  bool operator==(const EditState&) const = default;
};

EditState edit_state(ServiceVault& vault, const std::string& id) {
  auto connection = vault.vault().pool()->acquire();
  auto statement = connection.prepare(
      "SELECT edit_generation, edit_lease_until IS NOT NULL, updated_at FROM documents WHERE id = "
      "?");
  statement.bind(1, id);
  EXPECT_TRUE(statement.step());
  return {statement.column<std::int64_t>(0), statement.column<std::int64_t>(1) != 0,
          statement.column<std::string>(2)};
}

class LocalImageEdits : public ::testing::Test {
 protected:
  fs::path originals() const { return vault.data_folder() / "patients" / patient.id / "originals"; }
  import::Image stored_picture(const std::string& name) const {
    return import::decode_image_bytes(storage::read_stored_file(originals() / name, &vault.keys()));
} std::vector<std::uint8_t> raw(const fs::path& path) const {
  return platform::read_file(path, 1 << 20);
}

ServiceVault vault;
records::Patient patient = make_patient(vault.service());
};  // namespace keldrin::service

TEST_F(LocalImageEdits, EditsKeepThePristineCopyAndRestoreBringsItBack) {
  const auto document = store_document(vault, patient.id, "scan.png", png_bytes());
  EXPECT_EQ(outcome([&] { vault.service().restore_original_image(patient.id, document.id); }),
            "NotFound: No pristine original exists for this document (it has never been edited).");
  EXPECT_FALSE(vault.service().document_has_backup(patient.id, document.id));

  EXPECT_TRUE(vault.service().transform_image(patient.id, document.id, 90, false, false));
  const import::Image turned = stored_picture("scan.png");
  EXPECT_EQ(turned.width, 2u);
  EXPECT_EQ(turned.height, 4u);
  EXPECT_EQ(edit_state(vault, document.id).generation, 1);
  EXPECT_FALSE(edit_state(vault, document.id).leased);
  const fs::path backup = originals() / ".backup" / "scan.png";
  const auto backup_bytes = raw(backup);

  EXPECT_TRUE(vault.service().transform_image(patient.id, document.id, 0, true, false));
  EXPECT_EQ(raw(backup), backup_bytes);  // the second edit leaves the pristine copy alone
  EXPECT_EQ(edit_state(vault, document.id).generation, 2);

  vault.service().restore_original_image(patient.id, document.id);
  EXPECT_EQ(stored_picture("scan.png").pixels, four_by_two().pixels);
  EXPECT_TRUE(vault.service().document_has_backup(patient.id, document.id));
  const EditState restored = edit_state(vault, document.id);
  EXPECT_EQ(restored.generation, 3);
  EXPECT_FALSE(restored.leased);

  // Nothing to do: no read, no write, no new generation.
  EXPECT_FALSE(vault.service().transform_image(patient.id, document.id, 0, false, false));
  EXPECT_EQ(edit_state(vault, document.id), restored);
  EXPECT_EQ(outcome([&] { vault.service().transform_image(patient.id, document.id, 45, 0, 0); }),
            "ValidationError: rotation must be 0, 90, 180, or 270");
}

TEST_F(LocalImageEdits, CropChecksComeBeforeAnyWrite) {
  const auto document = store_document(vault, patient.id, "scan.png", png_bytes());
  const auto pdf = store_document(vault, patient.id, "letter.pdf", png_bytes());
  const EditState before = edit_state(vault, document.id);

  EXPECT_FALSE(vault.service().transform_image(patient.id, pdf.id, 90, false, false));
  EXPECT_EQ(outcome([&] {
              vault.service().crop_image(patient.id, pdf.id, {0.5f, 0.5f, 1, 1, 0}, {});
            }),
            "ValidationError: Cannot crop a non-image file");
  EXPECT_EQ(outcome([&] {
              vault.service().crop_image(patient.id, document.id, {0.5f, 0.5f, 0.5f, 1, 0},
                                         "2000-01-01T00:00:00.000Z");
            }),
            "Conflict: the photo changed on another workstation \u2014 reload and try again");
  EXPECT_EQ(edit_state(vault, document.id), before);

  // An empty crop fails in the pixel work: the lease is released, the generation stays raised.
  EXPECT_EQ(outcome([&] {
              vault.service().crop_image(patient.id, document.id, {0.5f, 0.5f, 0, 1, 0}, {});
            }),
            "ValidationError: Crop area is empty");
  EXPECT_EQ(edit_state(vault, document.id).generation, 1);
  EXPECT_FALSE(edit_state(vault, document.id).leased);

  const auto current = vault.service().list_documents(patient.id);
  const auto row = std::find_if(current.begin(), current.end(),
                                [&](const auto& d) { return d.id == document.id; });
  vault.service().crop_image(patient.id, document.id, {0.75f, 0.5f, 0.5f, 1, 0}, row->updated_at);
  const import::Image cropped = stored_picture("scan.png");
  EXPECT_EQ(cropped.width, 2u);
  EXPECT_EQ(cropped.height, 2u);
  EXPECT_EQ(edit_state(vault, document.id).generation, 2);
}

TEST_F(LocalImageEdits, BatchesRefuseRepeatsAndReportPartialFailures) {
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  const auto a = store_document(vault, patient.id, "a.png", png_bytes());
  const auto foreign = store_document(vault, other.id, "b.png", png_bytes());
  const auto c = store_document(vault, patient.id, "c.png", png_bytes());
  std::string upper_a = a.id;
  for (char& ch : upper_a) ch = static_cast<char>(::toupper(ch));

  EXPECT_EQ(outcome([&] {
              vault.service().transform_images(patient.id, {a.id, c.id, upper_a}, 90, false, false);
            }),
            "ValidationError: the same document appears more than once in this image batch; a "
            "rotate/flip is destructive and not repeatable, so the batch was refused before any "
            "image was touched \u2014 send each document once");
  EXPECT_EQ(edit_state(vault, a.id).generation, 0);
  EXPECT_EQ(vault.service().transform_images(patient.id, {a.id, c.id}, 0, false, false), 0u);

  const std::string result = outcome([&] {
    vault.service().transform_images(patient.id, {a.id, foreign.id, c.id}, 180, false, false);
  });
  EXPECT_EQ(result.rfind("IoError: batch image transform: 2 image(s) were transformed and REMAIN "
                         "transformed; 1 document(s) failed and were left unchanged: " +
                             foreign.id + ". Do not re-run",
                         0),
            0u)
      << result;
  EXPECT_NE(result.find("patient_id does not match document owner"), std::string::npos);
  EXPECT_EQ(edit_state(vault, a.id).generation, 1);
  EXPECT_EQ(edit_state(vault, c.id).generation, 1);
  EXPECT_EQ(edit_state(vault, foreign.id).generation, 0);
}

TEST_F(LocalImageEdits, EditsOfOneDocumentWaitForItsKeyedLock) {
  const auto document = store_document(vault, patient.id, "scan.png", png_bytes());
  const auto& locks = vault.service().image_locks();
  auto held = util::KeyedMutex::lock(locks, document.id);
  std::thread edit([&] { vault.service().transform_image(patient.id, document.id, 90, 0, 0); });
  const std::size_t stripe = util::KeyedMutex::stripe_of(document.id);
  EXPECT_TRUE(testing::eventually([&] { return locks->waiting_on_stripe(stripe) == 1; }));
  EXPECT_EQ(edit_state(vault, document.id).generation, 0);  // nothing begun while it waits
  held.release();
  edit.join();
  EXPECT_EQ(edit_state(vault, document.id).generation, 1);
}

}  // namespace
}  // namespace keldrin::service
