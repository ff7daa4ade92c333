#include "keldrin/core/import/image_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "import_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using keldrin::testing::error_of;
using testing::Bytes;
using testing::pattern_image;

struct EditColumns {
  std::optional<std::string> thumbnail;
  std::int64_t thumb_pipeline = 0;
  std::int64_t preview_state = 0;
  std::int64_t generation = 0;
  std::optional<std::string> lease;
  std::int64_t file_size = 0;
  std::string updated_at;
};

class ImageEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.pool = vault_.pool();
    context_.data_folder = vault_.data_folder();
    context_.keys = &keys_;
    context_.locks = std::make_shared<util::KeyedMutex>();
    context_.regenerate_preview = [this](const std::string& id, const std::string&,
                                         std::int64_t generation) {
      previews_.emplace_back(id, generation);
    };
    patient_ = documenttest::add_patient(*vault_.pool());
  }

  // A document row and its stored file.
  std::string add_picture(const Bytes& bytes, const std::string& type) {
    db::NewDocument d = documenttest::new_document(patient_, type);
    d.file_size = static_cast<std::int64_t>(bytes.size());
    const records::Document doc = db::document_repository::create_with_new_id(vault_.pool(), d);
    const StoredPicture p = picture(doc.stored_filename);
    fs::create_directories(p.originals_dir);
    storage::write_stored_file_bytes(p.stored_path, bytes, &keys_);
    stored_names_[doc.id] = doc.stored_filename;
    return doc.id;
  }
  StoredPicture picture(const std::string& stored_name) {
    return stored_picture(vault_.data_folder(), patient_, stored_name, &keys_);
  }
  Bytes stored(const std::string& id) {
    return storage::read_stored_file(picture(stored_names_[id]).stored_path, &keys_);
  }
  bool has_pristine(const std::string& id) {
    return fs::exists(
        pristine_copy_path(picture(stored_names_[id]).originals_dir, stored_names_[id]));
  }
  EditColumns columns(const std::string& id) {
    db::Connection c = vault_.pool()->acquire();
    db::Statement s = c.prepare(
        "SELECT thumbnail_filename, thumb_pipeline, preview_state, edit_generation, "
        "edit_lease_until, file_size, "
        "updated_at FROM documents WHERE id = ?1");
    s.bind(1, id);
    EXPECT_TRUE(s.step());
    EditColumns e;
    e.thumbnail = s.column<std::optional<std::string>>(0);
    e.thumb_pipeline = s.column_int64(1);
    e.preview_state = s.column_int64(2);
    e.generation = s.column_int64(3);
    e.lease = s.column<std::optional<std::string>>(4);
    e.file_size = s.column_int64(5);
    e.updated_at = s.column_text(6);
    return e;
  }

  keldrin::testing::TempVault vault_;
  storage::FileKeySet keys_ = testing::random_keys();
  ImageEditContext context_;
  std::string patient_;
  std::map<std::string, std::string> stored_names_;
  std::vector<std::pair<std::string, std::int64_t>> previews_;
};

TEST_F(ImageEdit, QuarterTurnRewritesTheFileKeepsThePristineCopyAndRecordsTheRow) {
  const Image source = pattern_image(4, 3, 3);
  const Bytes original = encode_image(source, ImageFormat::Png, 75);
  const std::string id = add_picture(original, "png");
  transform_image(context_, patient_, id, {90, false, false});

  const Bytes now = stored(id);
  const Image turned = decode_image_bytes(now);
  ASSERT_EQ(turned.width, 3u);
  ASSERT_EQ(turned.height, 4u);
  EXPECT_EQ(
      std::vector<std::uint8_t>(turned.at(0, 0), turned.at(0, 0) + 3),
      std::vector<std::uint8_t>(source.at(0, 2), source.at(0, 2) + 3));  // top-left was bottom-left
  EXPECT_EQ(
      storage::read_stored_file(
          pristine_copy_path(picture(stored_names_[id]).originals_dir, stored_names_[id]), &keys_),
      original);

  const EditColumns row = columns(id);
  EXPECT_EQ(row.generation, 1);
  EXPECT_FALSE(row.lease.has_value());
  ASSERT_TRUE(row.thumbnail.has_value());
  EXPECT_EQ(row.thumb_pipeline, 1);
  EXPECT_EQ(row.preview_state, 0);  // the preview tier redoes it
  // The re-encoded file's size is what the row now tells.
  EXPECT_EQ(row.file_size, static_cast<std::int64_t>(now.size()));
  const Image thumb = decode_image_bytes(storage::read_stored_file(
      picture(stored_names_[id]).thumbnails_dir / *row.thumbnail, &keys_));
  EXPECT_EQ(thumb.width, 192u);
  EXPECT_EQ(thumb.height, 256u);
  ASSERT_EQ(previews_.size(), 1u);
  EXPECT_EQ(previews_[0], std::make_pair(id, std::int64_t{1}));
}

TEST_F(ImageEdit, RefusalsBeforeTheEditBeganChangeNothing) {
  const Bytes original = encode_image(pattern_image(4, 3, 3), ImageFormat::Png, 75);
  const std::string id = add_picture(original, "png");
  const EditColumns before = columns(id);
  struct Case {
    const char* name;
    std::function<void()> run;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      // 45 degrees is refused before any row is read: even an unknown document gives it.
      {"rotate 45",
       [&] {
         transform_image(context_, patient_, util::new_uuid_v4(), {45, false, false});
       },
       ErrorKind::ValidationError, "rotation must be 0, 90, 180, or 270"},
      {"restore without pristine copy", [&] { restore_original_image(context_, patient_, id); },
       ErrorKind::NotFound,
       "No pristine original exists for this document (it has never been edited)."},
      {"traversal in patient id",
       [&] {
         transform_image(context_, "../x", id, {90, false, false});
       },
       ErrorKind::ValidationError, "Invalid patient_id: contains path traversal characters"},
      {"other owner",
       [&] {
         transform_image(context_, util::new_uuid_v4(), id, {90, false, false});
       },
       ErrorKind::ValidationError, "patient_id does not match document owner"},
      {"stale crop",
       [&] {
         crop_image(context_, patient_, id, {0.5f, 0.5f, 0.5f, 0.5f, 0.f},
                    "2000-01-01T00:00:00.000Z");
       },
       ErrorKind::Conflict, "the photo changed on another workstation — reload and try again"},
      {"bad uuid", [&] { crop_image(context_, patient_, "abcd", {}, std::nullopt); },
       ErrorKind::ValidationError,
       "Invalid UUID: invalid length: expected length 32 for simple format, found 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = error_of(c.run);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    const EditColumns after = columns(id);
    EXPECT_EQ(after.generation, 0);
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(stored(id), original);
    EXPECT_FALSE(has_pristine(id));
  }
  // A null turn answers at once without touching anything.
  transform_image(context_, patient_, id, {0, false, false});
  EXPECT_EQ(columns(id).generation, 0);
}

TEST_F(ImageEdit, EmptyCropLeavesTheFileReleasesTheLeaseAndShowsAPlaceholder) {
  const Bytes original = encode_image(pattern_image(5, 5, 3), ImageFormat::Png, 75);
  const std::string id = add_picture(original, "png");
  const AppError e = error_of([&] {
    crop_image(context_, patient_, id, {0.5f, 0.5f, 0.1f, 1.f, 0.f}, std::nullopt);
  });
  EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(e.message(), "Crop area is empty");
  EXPECT_EQ(stored(id), original);
  EXPECT_TRUE(has_pristine(id));  // written before the failing step; harmless, it equals the file
  const EditColumns row = columns(id);
  EXPECT_EQ(row.generation, 1);
  EXPECT_FALSE(row.lease.has_value());
  EXPECT_FALSE(row.thumbnail.has_value());
  EXPECT_EQ(row.thumb_pipeline, 0);
  EXPECT_TRUE(previews_.empty());
}

TEST_F(ImageEdit, CropKeepsAlphaOnlyWhereTheFormatCarriesIt) {
  struct Case {
    const char* type;
    ImageFormat format;
    bool alpha;
  } cases[] = {{"png", ImageFormat::Png, true},
               {"jpg", ImageFormat::Jpeg, false},
               {"bmp", ImageFormat::Bmp, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string id = add_picture(encode_image(pattern_image(8, 6, 4), c.format, 90), c.type);
    crop_image(context_, patient_, id, {0.5f, 0.5f, 0.5f, 0.5f, 0.f}, columns(id).updated_at);
    const Bytes now = stored(id);
    const Image out = decode_image_bytes(now);
    EXPECT_EQ(out.width, 4u);
    EXPECT_EQ(out.height, 3u);
    EXPECT_EQ(out.has_alpha(), c.alpha);
    EXPECT_EQ(columns(id).file_size, static_cast<std::int64_t>(now.size()));
  }
}

TEST_F(ImageEdit, RestoreBringsBackTheStateBeforeTheFirstEditAndKeepsTheCopy) {
  const Bytes original = encode_image(pattern_image(4, 3, 3), ImageFormat::Png, 75);
  const std::string id = add_picture(original, "png");
  transform_image(context_, patient_, id, {90, false, false});
  transform_image(context_, patient_, id, {0, true, false});
  restore_original_image(context_, patient_, id);
  EXPECT_EQ(stored(id), original);
  EXPECT_TRUE(has_pristine(id));
  EXPECT_TRUE(document_has_backup(context_, patient_, id));
  const EditColumns row = columns(id);
  EXPECT_EQ(row.generation, 3);
  EXPECT_EQ(row.file_size, static_cast<std::int64_t>(original.size()));
  EXPECT_TRUE(row.thumbnail.has_value());
}

TEST_F(ImageEdit, RestoreResetsTheOrientationOfAPristineJpeg) {
  const Bytes turned = testing::jpeg_with_orientation(pattern_image(8, 4, 3), 6);
  const std::string id = add_picture(turned, "jpg");
  const StoredPicture p = picture(stored_names_[id]);
  write_original_backup_copy(p.originals_dir, p.stored_file_name, turned, &keys_);
  restore_original_image(context_, patient_, id);
  const Bytes now = stored(id);
  EXPECT_EQ(now.size(), turned.size());
  EXPECT_EQ(read_exif_orientation(now), 1);
}

TEST_F(ImageEdit, TheBackupCopyKeepsTheFirstContentSealed) {
  const Bytes first = {'f', 'i', 'r', 's', 't'};
  const Bytes second = {'s', 'e', 'c', 'o', 'n', 'd'};
  const std::string id = add_picture(first, "png");
  const StoredPicture p = picture(stored_names_[id]);
  const fs::path copy = pristine_copy_path(p.originals_dir, p.stored_file_name);
  write_original_backup_copy(p.originals_dir, p.stored_file_name, first, &keys_);
  write_original_backup_copy(p.originals_dir, p.stored_file_name, second, &keys_);
  EXPECT_EQ(storage::read_stored_file(copy, &keys_), first);
  EXPECT_EQ(storage::detect_envelope_version(copy), storage::kOneShotEnvelopeVersion);
}

TEST_F(ImageEdit, ABackupFolderThatCannotBeMadeIsAClearErrorAndWritesNothing) {
  const Bytes content = {'p', 'i', 'x'};
  const std::string id = add_picture(content, "png");
  const StoredPicture p = picture(stored_names_[id]);
  // A plain file where the folder belongs.
  std::ofstream(p.originals_dir / ".backup") << "in the way";
  const AppError error = error_of(
      [&] { write_original_backup_copy(p.originals_dir, p.stored_file_name, content, &keys_); });
  EXPECT_EQ(error.kind(), ErrorKind::IoError);
  EXPECT_EQ(error.message().rfind("Failed to create backup dir: ", 0), 0u) << error.message();
  EXPECT_TRUE(fs::is_regular_file(p.originals_dir / ".backup"));
  EXPECT_EQ(stored(id), content);
}

TEST_F(ImageEdit, NonPicturesInABatchArePassedOver) {
  const Bytes pdf = {'%', 'P', 'D', 'F', '-', '1', '.', '4'};
  const std::string id = add_picture(pdf, "pdf");
  transform_image(context_, patient_, id, {90, false, false});
  EXPECT_EQ(stored(id), pdf);
  EXPECT_EQ(columns(id).generation, 0);
  EXPECT_EQ(error_of([&] { crop_image(context_, patient_, id, {}, std::nullopt); }).message(),
            "Cannot crop a non-image file");
}

TEST_F(ImageEdit, AnEditClaimedByAnotherProcessLeavesTheRowToIt) {
  const std::string id =
      add_picture(encode_image(pattern_image(4, 3, 3), ImageFormat::Png, 75), "png");
  const std::int64_t mine = begin_image_edit(*vault_.pool(), id, std::nullopt);
  const std::int64_t theirs = begin_image_edit(*vault_.pool(), id, std::nullopt);
  EXPECT_EQ(theirs, mine + 1);
  EXPECT_TRUE(finalize_image_edit(*vault_.pool(), id, std::string("x_thumb.jpg"), mine, 10));
  abandon_image_edit(*vault_.pool(), id, mine);  // not ours any more: changes nothing
  EditColumns row = columns(id);
  EXPECT_FALSE(row.thumbnail.has_value());
  EXPECT_TRUE(row.lease.has_value());
  EXPECT_FALSE(
      finalize_image_edit(*vault_.pool(), id, std::string("y_thumb.jpg"), theirs, std::nullopt));
  row = columns(id);
  EXPECT_EQ(row.thumbnail, "y_thumb.jpg");
  EXPECT_FALSE(row.lease.has_value());
  EXPECT_NE(row.file_size, 10);
}

TEST_F(ImageEdit, BeginTellsAStaleRowFromAGoneOne) {
  const std::string id =
      add_picture(encode_image(pattern_image(2, 2, 3), ImageFormat::Png, 75), "png");
  EXPECT_EQ(error_of([&] {
              begin_image_edit(*vault_.pool(), id, std::string("1999-01-01T00:00:00.000Z"));
            }).kind(),
            ErrorKind::Conflict);
  const std::string gone = util::new_uuid_v4();
  const AppError e = error_of([&] { begin_image_edit(*vault_.pool(), gone, std::nullopt); });
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.message(), "document " + gone + " no longer exists; its image edit was abandoned");
}

}  // namespace
}  // namespace keldrin::import

namespace keldrin::import {
namespace {

TEST_F(ImageEdit, AJpegWithOrientationSixIsTurnedFromItsRawPixelsAndStoredUpright) {
  const Image raw = pattern_image(8, 4, 3);
  const std::string id = add_picture(testing::jpeg_with_orientation(raw, 6), "jpg");
  transform_image(context_, patient_, id, {90, false, false});
  const Bytes now = stored(id);
  EXPECT_EQ(read_exif_orientation(now), 1);
  const Image out = decode_image_bytes(now);
  // The quarter turn applies to the stored pixels, not to the tag's idea of upright.
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 8u);
  EXPECT_EQ(columns(id).file_size, static_cast<std::int64_t>(now.size()));
}

}  // namespace
}  // namespace keldrin::import

namespace keldrin::import {
namespace {

TEST_F(ImageEdit, BatchesTurnThePicturesPassOverOthersAndRefuseRepeats) {
  const Image src = pattern_image(4, 3, 3);
  const std::string a = add_picture(encode_image(src, ImageFormat::Png, 75), "png");
  const Bytes pdf = {'%', 'P', 'D', 'F'};
  const std::string p = add_picture(pdf, "pdf");
  const std::string b = add_picture(encode_image(src, ImageFormat::Bmp, 75), "bmp");

  const AppError twice = error_of([&] {
    transform_images(context_, patient_, {a, p, a}, {90, false, false});
  });
  EXPECT_EQ(
      twice.message().rfind("the same document appears more than once in this image batch", 0), 0u);
  EXPECT_EQ(columns(a).generation, 0);

  const std::string gone = util::new_uuid_v4();
  const AppError partial = error_of([&] {
    transform_images(context_, patient_, {a, p, gone, b}, {180, false, false});
  });
  EXPECT_EQ(partial.message(),
            "batch image transform: document " + gone + ": Not found: Document not found: " + gone);
  EXPECT_EQ(decode_image_bytes(stored(a)).pixels,
            rotate_flip_image(src, {180, false, false}).pixels);
  EXPECT_EQ(decode_image_bytes(stored(b)).pixels,
            rotate_flip_image(src, {180, false, false}).pixels);
  EXPECT_EQ(stored(p), pdf);
}

}  // namespace
}  // namespace keldrin::import
