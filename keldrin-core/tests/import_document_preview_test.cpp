#include "keldrin/core/import/document_preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "import_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::pattern_image;

class DocumentPreview : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault_;
  storage::FileKeySet keys_ = testing::random_keys();
  std::string patient_ = documenttest::add_patient(*vault_.pool());
  fs::path patient_dir() { return vault_.data_folder() / "patients" / patient_; }
  fs::path previews() { return storage::patient_previews_dir(vault_.data_folder(), patient_); }

  std::int64_t state_of(const std::string& id) {
    db::Connection c = vault_.pool()->acquire();
    return c.query_one<std::int64_t>("SELECT preview_state FROM documents WHERE id = ?", id);
  }
};

// The whole path an image edit takes: a sealed original in a real vault, the storage layer's
// compare-and-set, and the picture code's decode and write.
TEST_F(DocumentPreview, RegenerationDecodesTheSealedOriginalAndRecordsTheOutcome) {
  struct Case {
    const char* what;
    const char* stored_name;
    std::optional<Bytes> original;  // nullopt: undecodable bytes
    bool stale_preview_before;
    bool recorded;
    std::int64_t state_after;
    std::uint32_t preview_w, preview_h;  // 0: no preview file afterwards
  };
  const std::vector<Case> cases = {
      {"large jpeg gets a preview", "big-1.jpg",
       encode_image(pattern_image(2400, 1200, 3), ImageFormat::Jpeg, 90), false, true, 1, 1600,
       800},
      {"tall png gets a preview", "tall-2.png",
       encode_image(pattern_image(900, 3200, 4), ImageFormat::Png, 90), false, true, 1, 450, 1600},
      {"small picture drops its stale preview", "small-3.png",
       encode_image(pattern_image(1600, 1200, 3), ImageFormat::Png, 90), true, true, 2, 0, 0},
      {"undecodable original records nothing", "broken-4.jpg", std::nullopt, true, false, 0, 0, 0},
  };
  fs::create_directories(patient_dir() / "originals");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = fs::path(c.stored_name).stem().string();
    const fs::path preview = previews() / (stem + "_preview.jpg");
    const Bytes original =
        c.original ? *c.original : Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
    storage::write_stored_file_bytes(patient_dir() / "originals" / c.stored_name, original, &keys_);
    if (c.stale_preview_before) {
      fs::create_directories(previews());
      storage::write_stored_file_bytes(preview, Bytes{1, 2, 3}, &keys_);
    }
    const auto doc = db::document_repository::create_with_new_id(
        vault_.pool(), documenttest::new_document(patient_, "jpg", c.stored_name));
    {
      db::Connection conn = vault_.pool()->acquire();
      conn.execute("UPDATE documents SET preview_state = 0, edit_generation = 2 WHERE id = ?",
                   doc.id);
    }

    const bool recorded = regenerate_document_preview(
        {vault_.pool(), vault_.data_folder(), patient_, doc.id, c.stored_name, &keys_, 2});

    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(state_of(doc.id), c.state_after);
    if (c.preview_w != 0) {
      const Bytes on_disk = testing::read_all(preview);
      ASSERT_GE(on_disk.size(), 4u);
      EXPECT_EQ(std::string(on_disk.begin(), on_disk.begin() + 4), "KDEF");  // never in the clear
      const Image decoded = decode_image_bytes(storage::read_stored_file(preview, &keys_));
      EXPECT_EQ(decoded.width, c.preview_w);
      EXPECT_EQ(decoded.height, c.preview_h);
    } else if (c.recorded) {
      EXPECT_FALSE(fs::exists(preview));
    } else {
      EXPECT_TRUE(fs::exists(preview));  // a failed run leaves the earlier preview alone
    }
  }
}

TEST_F(DocumentPreview, LoadNeedsTheKeysOfASealedOriginal) {
  fs::create_directories(patient_dir() / "originals");
  const fs::path original = patient_dir() / "originals" / "a.png";
  storage::write_stored_file_bytes(
      original, encode_image(pattern_image(40, 30, 3), ImageFormat::Png, 90), &keys_);
  const Image image = load_image_for_preview(original, &keys_);
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 30u);
  const storage::FileKeySet other = testing::random_keys();
  EXPECT_THROW(load_image_for_preview(original, &other), AppError);
  try {
    load_image_for_preview(patient_dir() / "originals" / "absent.png", &keys_);
    ADD_FAILURE() << "a missing original loaded";
  } catch (const AppError& error) {
    EXPECT_NE(error.text().find("Failed to stat original: "), std::string::npos) << error.text();
  }
}

TEST_F(DocumentPreview, AStalePreviewThatCannotBeRemovedIsAnError) {
  // A non-empty folder under the preview's name cannot be removed, whoever runs the test.
  fs::create_directories(previews() / "x_preview.jpg" / "inside");
  try {
    write_document_preview(pattern_image(100, 100, 3), previews(), "x.png", &keys_);
    ADD_FAILURE() << "the stale preview was reported gone";
  } catch (const AppError& error) {
    EXPECT_NE(error.text().find("Failed to remove a stale preview: "), std::string::npos)
        << error.text();
  }
  EXPECT_TRUE(fs::exists(previews() / "x_preview.jpg" / "inside"));
  // Nothing to remove is fine.
  EXPECT_EQ(write_document_preview(pattern_image(100, 100, 3), previews(), "y.png", &keys_),
            std::nullopt);
}

}  // namespace
}  // namespace keldrin::import
