#include "keldrin/core/import/thumbnail.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "import_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "temp_dir.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::pattern_image;

TEST(Thumbnail, NamesComeFromTheStem) {
  EXPECT_EQ(thumbnail_file_name("scan.final.png"), "scan.final_thumb.jpg");
  EXPECT_EQ(thumbnail_file_name("0b8f.jpg"), "0b8f_thumb.jpg");
  EXPECT_EQ(thumbnail_file_name("noext"), "noext_thumb.jpg");
  EXPECT_EQ(thumbnail_file_name(""), "unknown_thumb.jpg");
}

TEST(Thumbnail, FitsTheBoxBothWays) {
  EXPECT_EQ(fit_in_box(100, 50, 256), (PixelSize{256, 128}));
  EXPECT_EQ(fit_in_box(4000, 3000, 256), (PixelSize{256, 192}));
  EXPECT_EQ(fit_in_box(256, 256, 256), (PixelSize{256, 256}));
  EXPECT_EQ(fit_in_box(10000, 1, 256), (PixelSize{256, 1}));
  EXPECT_EQ(fit_in_box(3, 5, 0), (PixelSize{1, 1}));
}

class ThumbnailFiles : public ::testing::Test {
 protected:
  keldrin::testing::TempDir dir_{"keldrin-thumb"};
  storage::FileKeySet keys_ = testing::random_keys();
  fs::path originals() {
    fs::create_directories(dir_.path() / "patients" / "p" / "originals");
    return dir_.path() / "patients" / "p" / "originals";
  }
  fs::path thumbs() { return dir_.path() / "patients" / "p" / "thumbnails"; }
};

TEST_F(ThumbnailFiles, StoredPicturesGetSealedJpegThumbnailsOfTheRightSize) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t bands;
    ImageFormat format;
    const char* name;
    std::uint32_t tw, th;
  } cases[] = {
      {4000, 3000, 3, ImageFormat::Jpeg, "big.jpg", 256, 192},
      {100, 50, 4, ImageFormat::Png, "small.png", 256, 128},
      {256, 256, 3, ImageFormat::Png, "exact.final.png", 256, 256},
  };
  fs::create_directories(thumbs());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stored = originals() / c.name;
    storage::write_stored_file_bytes(
        stored, encode_image(pattern_image(c.w, c.h, c.bands), c.format, 90), &keys_);
    const std::string name = make_import_thumbnail({stored, thumbs(), c.name, &keys_});
    EXPECT_EQ(name, thumbnail_file_name(c.name));
    const Bytes on_disk = testing::read_all(thumbs() / name);
    ASSERT_GE(on_disk.size(), 4u);
    EXPECT_EQ(std::string(on_disk.begin(), on_disk.begin() + 4), "KDEF");  // never in the clear
    const Bytes jpeg = storage::read_stored_file(thumbs() / name, &keys_);
    ASSERT_EQ(jpeg[0], 0xFF);
    ASSERT_EQ(jpeg[1], 0xD8);
    const Image thumb = decode_image_bytes(jpeg);
    EXPECT_EQ(thumb.width, c.tw);
    EXPECT_EQ(thumb.height, c.th);
    EXPECT_FALSE(thumb.has_alpha());
  }
}

TEST_F(ThumbnailFiles, LoadRefusesMissingAndOversizedSourcesBeforeReading) {
  try {
    load_image_for_thumbnail(originals() / "absent.jpg", &keys_);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().rfind("Failed to stat original: ", 0), 0u) << e.text();
  }
  const fs::path huge = originals() / "huge.jpg";
  { std::ofstream(huge, std::ios::binary).put('x'); }
  fs::resize_file(huge, kMaxStoredImageBytes + 1);  // sparse: nothing is really written
  try {
    load_image_for_thumbnail(huge, &keys_);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Image too large (200.0 MB, limit 200 MB)");
  }
}

TEST_F(ThumbnailFiles, ImportThumbnailNeedsItsFolderWhileBackfillMakesIt) {
  const fs::path stored = originals() / "a.png";
  storage::write_stored_file_bytes(
      stored, encode_image(pattern_image(20, 10, 3), ImageFormat::Png, 75), &keys_);
  EXPECT_THROW(make_import_thumbnail({stored, thumbs(), "a.png", &keys_}), AppError);
  EXPECT_FALSE(fs::exists(thumbs()));
  const auto done = backfill_document_thumbnail({stored, thumbs(), "a.png", &keys_});
  EXPECT_EQ(done.thumbnail_file_name, "a_thumb.jpg");
  EXPECT_EQ(done.content_sha256, storage::sha256_hex(storage::read_stored_file(stored, &keys_)));
}

TEST_F(ThumbnailFiles, HealingResetsTheJpegTagAndRebuildsFromRawPixels) {
  const fs::path stored = originals() / "turned.jpg";
  const Bytes turned = testing::jpeg_with_orientation(pattern_image(40, 20, 3), 6);
  storage::write_stored_file_bytes(stored, turned, &keys_);
  const HealOutcome outcome = heal_thumbnail_orientation(stored, thumbs(), "turned.jpg", &keys_);
  const auto* healed = std::get_if<HealHealed>(&outcome);
  ASSERT_NE(healed, nullptr);
  const Bytes now = storage::read_stored_file(stored, &keys_);
  ASSERT_TRUE(healed->new_digest.has_value());
  EXPECT_EQ(*healed->new_digest, storage::sha256_hex(now));
  EXPECT_EQ(read_exif_orientation(now), 1);
  EXPECT_EQ(now.size(), turned.size());
  // The thumbnail follows the stored pixels (wide), not the tag (which said "turn to tall").
  const Image thumb =
      decode_image_bytes(storage::read_stored_file(thumbs() / healed->thumbnail_file_name, &keys_));
  EXPECT_EQ(thumb.width, 256u);
  EXPECT_EQ(thumb.height, 128u);
  // A second run finds it upright.
  const HealOutcome again = heal_thumbnail_orientation(stored, thumbs(), "turned.jpg", &keys_);
  ASSERT_TRUE(std::holds_alternative<HealUnchanged>(again));
  EXPECT_EQ(std::get<HealUnchanged>(again).digest, storage::sha256_hex(now));
}

TEST_F(ThumbnailFiles, PreviewsOnlyForPicturesAboveTheBound) {
  const fs::path previews = dir_.path() / "patients" / "p" / "previews";
  const auto big = generate_preview(pattern_image(3200, 1000, 3), previews, "x.png", &keys_);
  ASSERT_EQ(big, "x_preview.jpg");
  const Image preview = decode_image_bytes(storage::read_stored_file(previews / *big, &keys_));
  EXPECT_EQ(preview.width, 1600u);
  EXPECT_EQ(preview.height, 500u);
  // Within the bound: none needed, and the stale one of that name goes.
  EXPECT_FALSE(
      generate_preview(pattern_image(1600, 1000, 3), previews, "x.png", &keys_).has_value());
  EXPECT_FALSE(fs::exists(previews / "x_preview.jpg"));
}

TEST(PreviewJpeg, LooseBytesBecomeABoxedJpeg) {
  const Bytes png = encode_image(pattern_image(300, 100, 4), ImageFormat::Png, 75);
  const Image preview = decode_image_bytes(encode_preview_jpeg(png, 90));
  EXPECT_EQ(preview.width, 90u);
  EXPECT_EQ(preview.height, 30u);
  EXPECT_EQ(preview.bands, 3);
  EXPECT_THROW(encode_preview_jpeg(Bytes{1, 2, 3}, 256), AppError);
}

}  // namespace
}  // namespace keldrin::import

namespace keldrin::import {
namespace {

TEST_F(ThumbnailFiles, HealingSkipsWhatCannotBeProbedAndFailsWhatCannotBeRead) {
  const fs::path text = originals() / "notes.jpg";
  storage::write_stored_file_bytes(text, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'},
                                   &keys_);
  const HealOutcome skipped = heal_thumbnail_orientation(text, thumbs(), "notes.jpg", &keys_);
  ASSERT_TRUE(std::holds_alternative<HealSkipped>(skipped));
  EXPECT_EQ(
      std::get<HealSkipped>(skipped).error.rfind("IO error: Failed to guess image format: ", 0),
      0u);

  const fs::path huge = originals() / "huge.jpg";
  { std::ofstream(huge, std::ios::binary).put('x'); }
  fs::resize_file(huge, 300ull * 1024 * 1024);
  const HealOutcome over = heal_thumbnail_orientation(huge, thumbs(), "huge.jpg", &keys_);
  ASSERT_TRUE(std::holds_alternative<HealSkipped>(over));
  EXPECT_EQ(std::get<HealSkipped>(over).error,
            "Original exceeds the decode cap (300.0 MB, limit 200 MB)");

  const HealOutcome missing =
      heal_thumbnail_orientation(originals() / "gone.jpg", thumbs(), "gone.jpg", &keys_);
  ASSERT_TRUE(std::holds_alternative<HealFailed>(missing));
  EXPECT_EQ(std::get<HealFailed>(missing).error.rfind("Failed to stat original: ", 0), 0u);

  // Sealed under another key: the read fails, nothing is written.
  const fs::path foreign = originals() / "foreign.png";
  const auto other = testing::random_keys();
  storage::write_stored_file_bytes(
      foreign, encode_image(pattern_image(4, 4, 3), ImageFormat::Png, 75), &other);
  const Bytes before = testing::read_all(foreign);
  ASSERT_TRUE(std::holds_alternative<HealFailed>(
      heal_thumbnail_orientation(foreign, thumbs(), "foreign.png", &keys_)));
  EXPECT_EQ(testing::read_all(foreign), before);
  EXPECT_FALSE(fs::exists(thumbs()));
}

}  // namespace
}  // namespace keldrin::import
