#include "keldrin/core/import/library_import.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void put(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct LibraryRow {
  std::string id;
  std::string title;
  std::string original_filename;
  std::string stored_filename;
  std::string mime_type;
  std::int64_t file_size;
  std::string content_hash;
  std::optional<std::string> thumbnail;
  std::int64_t thumb_pipeline;
};

class LibraryImport : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault_;
  fs::path sources_ = vault_.data_folder().parent_path() / "sources";
  fs::path originals_ = vault_.data_folder() / "library" / "originals";
  storage::FileKeySet keys_;

  void SetUp() override {
    fs::create_directories(sources_);
    std::array<std::uint8_t, 32> raw{};
    util::fill_random(raw);
    keys_.current = db::Key32(raw);
  }

  fs::path source(const std::string& name, const Bytes& bytes) {
    put(sources_ / name, bytes);
    return sources_ / name;
  }

  LibraryImportRequest request(std::vector<std::string> paths, bool keyed = true) {
    return {vault_.pool(), vault_.data_folder(), keyed ? &keys_ : nullptr, std::move(paths), {},
            1000};
  }

  std::vector<LibraryRow> rows() {
    db::Connection c = vault_.pool()->acquire();
    db::Statement s(
        c,
        "SELECT id, title, original_filename, stored_filename, mime_type, file_size, content_hash, "
        "thumbnail_filename, thumb_pipeline FROM library_documents ORDER BY created_at, title");
    std::vector<LibraryRow> out;
    while (s.step()) {
      out.push_back({s.column<std::string>(0), s.column<std::string>(1), s.column<std::string>(2),
                     s.column<std::string>(3), s.column<std::string>(4), s.column<std::int64_t>(5),
                     s.column<std::string>(6), s.column<std::optional<std::string>>(7),
                     s.column<std::int64_t>(8)});
    }
    return out;
  }

  std::size_t stored_files() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(originals_), fs::directory_iterator()));
  }
};

// Stands in for the picture code's reset: byte 0 becomes 'R', as a reset changes a value in
// place.
OrientationReset reset_first_byte() {
  return [](std::span<const std::uint8_t> in) -> std::optional<Bytes> {
    if (in.empty() || in[0] == 'R') return std::nullopt;
    Bytes out(in.begin(), in.end());
    out[0] = 'R';
    return out;
  };
}

TEST_F(LibraryImport, EachFileIsStoredOnceOrReportedByName) {
  const Bytes paper = util::random_bytes(600);
  const Bytes photo = util::random_bytes(700);
  Bytes photo_reset = photo;
  photo_reset[0] = 'R';
  const Bytes big = util::random_bytes(1000);  // the in-memory limit of the request: streamed
  const std::vector<std::string> paths = {
      source("Paper.PDF", paper).string(),
      source("paper copy.pdf", paper).string(),
      source("empty.txt", {}).string(),
      (sources_ / "missing.txt").string(),
      "/",
      source("photo.jpg", photo).string(),
      source("photo again.jpeg", photo).string(),  // same source bytes: found by the source digest
      source("already reset.png", photo_reset)
          .string(),  // same stored bytes: found by the stored digest
      source("clip.MKV", big).string(),
      source("clip copy.mkv", big).string(),  // streamed, so the unique content hash refuses it
      source("almost.png", util::random_bytes(999)).string(),
  };
  int thumbnails = 0;
  LibrarySteps steps{reset_first_byte(),
                     [&](const fs::path& stored, const fs::path& dir, const std::string& name,
                         const storage::FileKeySet* keys) {
                       ++thumbnails;
                       EXPECT_FALSE(storage::read_stored_file(stored, keys).empty());
                       const std::string thumb = fs::path(name).stem().string() + "_thumb.jpg";
                       storage::write_stored_file_bytes(dir / thumb, Bytes{1, 2, 3}, keys);
                       return thumb;
                     }};
  const records::ImportResult result = import_library_files(request(paths), steps);
  EXPECT_EQ(result.imported, 4u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_TRUE(result.document_ids.empty());
  EXPECT_EQ(result.errors, (std::vector<std::string>{
                               "paper copy.pdf: already in the library",
                               "empty.txt: the file is empty",
                               "missing.txt: could not read the source file",
                               "unknown: could not read the source file",
                               "photo again.jpeg: already in the library",
                               "already reset.png: already in the library",
                               "clip copy.mkv: already in the library",
                           }));
  EXPECT_EQ(thumbnails, 2);  // photo.jpg and almost.png; the streamed file gets none

  const std::vector<LibraryRow> stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored_files(), 4u);
  for (const LibraryRow& row : stored) {
    EXPECT_EQ(fs::path(row.stored_filename).stem().string(), row.id);
    const fs::path path = originals_ / row.stored_filename;
    EXPECT_EQ(digest_stored_plaintext(path, &keys_), row.content_hash) << row.title;
    EXPECT_EQ(static_cast<std::int64_t>(storage::verified_plaintext_size(path, &keys_)),
              row.file_size)
        << row.title;
  }
  auto find = [&](const std::string& title) {
    for (const LibraryRow& row : stored) {
      if (row.title == title) return row;
    }
    ADD_FAILURE() << title;
    return LibraryRow{};
  };
  EXPECT_EQ(find("Paper").original_filename, "Paper.PDF");
  EXPECT_EQ(find("Paper").mime_type, "application/pdf");
  EXPECT_EQ(find("Paper").thumbnail, std::nullopt);
  EXPECT_EQ(find("photo").content_hash, storage::sha256_hex(photo_reset));
  EXPECT_EQ(find("photo").thumbnail, find("photo").id + "_thumb.jpg");
  EXPECT_EQ(find("clip").mime_type, "video/x-matroska");
  EXPECT_EQ(find("clip").thumb_pipeline, 1);
  EXPECT_EQ(storage::detect_envelope_version(originals_ / find("clip").stored_filename), 3);
  EXPECT_EQ(storage::detect_envelope_version(originals_ / find("almost").stored_filename), 2);
}

TEST_F(LibraryImport, ThumbnailFailureAndFullVolume) {
  const fs::path picture = source("scan.png", util::random_bytes(100));
  LibrarySteps failing{{},
                       [](const fs::path&, const fs::path&, const std::string&,
                          const storage::FileKeySet*) -> std::string {
                         throw AppError::io("Failed to decode image");
                       }};
  keldrin::testing::LogCapture log({"keldrin_core::import::library"});
  const records::ImportResult result =
      import_library_files(request({picture.string()}, false), failing);
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.errors, std::vector<std::string>{"scan.png: thumbnail generation failed"});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].thumb_pipeline, 0);
  EXPECT_EQ(log.all_text().find("scan.png"), std::string::npos)
      << "warnings name the stored file only";
  EXPECT_EQ(storage::detect_envelope_version(originals_ / rows()[0].stored_filename), 0);

  LibraryImportRequest full = request({source("other.pdf", util::random_bytes(50)).string()});
  full.free_space = [](const fs::path&) {
    return std::optional<std::uint64_t>(kLibraryFreeSpaceReserve + 49);
  };
  const records::ImportResult refused = import_library_files(full, {});
  EXPECT_EQ(
      refused.errors,
      std::vector<std::string>{
          "other.pdf: not enough free space to store it; free up space on the clinic host and "
          "try again"});
  EXPECT_EQ(stored_files(), 1u);
}

TEST_F(LibraryImport, RealJpegIsStoredUprightAndFoundAgainByEitherDigest) {
  const Bytes turned =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(64, 48, 3), 6);
  LibraryImportRequest one = request({source("xray.jpg", turned).string()});
  one.in_memory_limit = kLibraryInMemoryLimit;
  const records::ImportResult first = import_library_files(one, default_library_steps());
  ASSERT_EQ(first.imported, 1u) << (first.errors.empty() ? "" : first.errors.front());
  const LibraryRow row = rows().at(0);
  const Bytes stored = storage::read_stored_file(originals_ / row.stored_filename, &keys_);
  EXPECT_EQ(read_exif_orientation(stored), 1);
  EXPECT_EQ(row.content_hash, storage::sha256_hex(stored));
  ASSERT_TRUE(row.thumbnail.has_value());
  EXPECT_EQ(row.thumb_pipeline, 1);
  const Image thumb = decode_image_bytes(storage::read_stored_file(
      vault_.data_folder() / "library" / "thumbnails" / *row.thumbnail, &keys_));
  EXPECT_EQ(thumb.width, 256u);
  EXPECT_EQ(thumb.height, 192u);

  LibraryImportRequest two = request(
      {source("xray again.jpg", turned).string(), source("xray upright.jpg", stored).string()});
  two.in_memory_limit = kLibraryInMemoryLimit;
  const records::ImportResult again = import_library_files(two, default_library_steps());
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.errors, (std::vector<std::string>{"xray again.jpg: already in the library",
                                                    "xray upright.jpg: already in the library"}));
}

TEST(ReadWholeFileBounded, AnswersOnlyTheExpectedCount) {
  keldrin::testing::TempDir dir;
  const Bytes bytes = util::random_bytes(5000);
  put(dir / "f", bytes);
  EXPECT_EQ(read_whole_file_bounded(dir / "f", 10'000, 5000), bytes);
  EXPECT_EQ(read_whole_file_bounded(dir / "f", 10'000, 4999),
            std::nullopt);  // grew since it was examined
  EXPECT_EQ(read_whole_file_bounded(dir / "f", 10'000, 5001), std::nullopt);  // shrank
  EXPECT_EQ(read_whole_file_bounded(dir / "f", std::numeric_limits<std::uint64_t>::max(), 5000),
            bytes);
}

TEST(StoreSourceFileVerified, ASourceOfAnotherSizeLeavesNothing) {
  keldrin::testing::TempDir dir;
  const Bytes bytes = util::random_bytes(70'000);
  put(dir / "src", bytes);
  fs::create_directories(dir / "library" / "originals");
  const fs::path destination = dir / "library" / "originals" / "x.bin";
  for (const std::uint64_t declared : {std::uint64_t{69'999}, std::uint64_t{70'001}}) {
    const AppError error = [&] {
      try {
        store_source_file_verified(dir / "src", destination, declared, nullptr);
      } catch (const AppError& e) {
        return e;
      }
      return AppError::io("no error");
    }();
    EXPECT_NE(error.message().find("changed while it was being imported"), std::string::npos)
        << error.message();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "library" / "originals"),
                            fs::directory_iterator()),
              0);
  }
  EXPECT_EQ(store_source_file_verified(dir / "src", destination, 70'000, nullptr),
            storage::sha256_hex(bytes));
  EXPECT_EQ(storage::read_stored_file(destination, nullptr), bytes);
}

}  // namespace
}  // namespace keldrin::import
