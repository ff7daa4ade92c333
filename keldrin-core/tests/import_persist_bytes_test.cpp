#include "keldrin/core/import/persist_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using documenttest::add_patient;
using keldrin::testing::outcome;

// The start of a PNG: signature and IHDR with the picture's size, enough for the stand-in
// picture step below to know what it would decode.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Stands in for the picture code: reads the stored file back through the key set, sizes the
// thumbnail to fit 256 pixels, and writes a preview when the longer edge exceeds 1600.
struct PictureRecorder {
  int calls = 0;
  std::string last_thumbnail_size;
  ImportPictureWork work() {
    return [this](const fs::path& stored, const fs::path& thumbnails, const fs::path& previews,
                  const std::string& name, const storage::FileKeySet* keys) {
      ++calls;
      const Bytes plain = storage::read_stored_file(stored, keys);
      const std::uint32_t w = be32(plain, 16), h = be32(plain, 20);
      const std::uint32_t longer = std::max(w, h);
      const std::uint32_t tw = w * 256 / longer, th = h * 256 / longer;
      last_thumbnail_size = std::to_string(tw) + "x" + std::to_string(th);
      const std::string stem = fs::path(name).stem().string();
      const Bytes thumb(last_thumbnail_size.begin(), last_thumbnail_size.end());
      storage::write_stored_file_bytes(thumbnails / (stem + "_thumb.jpg"), thumb, keys);
      ImportPictures out{stem + "_thumb.jpg", PreviewOutcome::NotNeeded, {}};
      if (longer > 1600) {
        fs::create_directories(previews);
        storage::write_stored_file_bytes(previews / (stem + "_preview.jpg"), thumb, keys);
        out.preview = PreviewOutcome::Present;
      }
      return out;
    };
  }
};

struct RowState {
  std::int64_t preview_state;
  std::int64_t thumb_pipeline;
  std::string content_sha256;
};

class PersistBytes : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault_;
  std::string patient_ = add_patient(*vault_.pool());
  PictureRecorder pictures_;

  PersistRequest request(Bytes bytes, std::string name, bool supported_only = false) {
    PersistRequest r;
    r.pool = vault_.pool();
    r.data_folder = vault_.data_folder();
    r.patient_id = patient_;
    r.bytes = std::move(bytes);
    r.file_name = std::move(name);
    r.supported_types_only = supported_only;
    return r;
  }
  PictureSteps steps() { return {{}, pictures_.work()}; }
  fs::path folder(const std::string& kind) const {
    return vault_.data_folder() / "patients" / patient_ / kind;
  }
  RowState row(const std::string& id) {
    db::Connection c = vault_.pool()->acquire();
    return {c.query_one<std::int64_t>("SELECT preview_state FROM documents WHERE id = ?", id),
            c.query_one<std::int64_t>("SELECT thumb_pipeline FROM documents WHERE id = ?", id),
            c.query_one<std::string>("SELECT content_sha256 FROM documents WHERE id = ?", id)};
  }
  std::size_t files_in(const std::string& kind) const {
    if (!fs::exists(folder(kind))) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder(kind)), fs::directory_iterator()));
  }
};

TEST_F(PersistBytes, StoresRowsFilesAndPreviewStateByType) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool supported_only;
    std::string file_type;
    std::string mime;
    std::string thumbnail_size;  // empty: no thumbnail
    bool preview_file;
    std::int64_t preview_state_after;
  };
  const std::vector<Case> cases = {
      {"scan.JPG", png_header(4000, 3000), false, "jpg", "image/jpeg", "256x192", true, 1},
      {"small.png", png_header(800, 600), true, "png", "image/png", "256x192", false, 2},
      {"notes", Bytes{'h', 'i'}, false, "", "application/octet-stream", "", false, 2},
      {"report.PDF", Bytes{'%', 'P', 'D', 'F'}, true, "pdf", "application/pdf", "", false, 2},
  };
  for (const Case& c : cases) {
    pictures_.last_thumbnail_size.clear();
    const records::Document doc =
        persist_bytes(request(c.bytes, c.name, c.supported_only), steps());
    EXPECT_EQ(doc.original_filename, c.name);
    EXPECT_EQ(doc.file_type, c.file_type) << c.name;
    EXPECT_EQ(doc.mime_type, c.mime) << c.name;
    EXPECT_EQ(doc.preview_state, c.file_type == "jpg" || c.file_type == "png" ? 0 : 2)
        << "as inserted: " << c.name;
    const fs::path stored_stem = fs::path(doc.stored_filename).stem();
    EXPECT_TRUE(util::is_canonical_uuid(stored_stem.string())) << c.name;
    EXPECT_EQ(doc.stored_filename, c.file_type.empty() ? stored_stem.string()
                                                       : stored_stem.string() + "." + c.file_type);
    EXPECT_NE(stored_stem.string(), doc.id) << "the stored name is not the document id";
    EXPECT_EQ(storage::read_stored_file(folder("originals") / doc.stored_filename, nullptr),
              c.bytes)
        << c.name;
    EXPECT_EQ(doc.file_size, static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(pictures_.last_thumbnail_size, c.thumbnail_size) << c.name;
    if (c.thumbnail_size.empty()) {
      EXPECT_FALSE(doc.thumbnail_filename.has_value()) << c.name;
    } else {
      EXPECT_EQ(doc.thumbnail_filename, stored_stem.string() + "_thumb.jpg");
      EXPECT_TRUE(fs::exists(folder("thumbnails") / *doc.thumbnail_filename));
    }
    EXPECT_EQ(fs::exists(folder("previews") / (stored_stem.string() + "_preview.jpg")),
              c.preview_file)
        << c.name;
    const RowState state = row(doc.id);
    EXPECT_EQ(state.preview_state, c.preview_state_after) << c.name;
    EXPECT_EQ(state.thumb_pipeline, 1) << c.name;
    EXPECT_EQ(state.content_sha256, storage::sha256_hex(c.bytes)) << c.name;
  }
}

TEST_F(PersistBytes, RefusalsWriteNothing) {
  struct Case {
    std::string what;
    Bytes bytes;
    std::string name;
    std::string patient;
    std::optional<std::string> document_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "a.jpg", patient_, std::nullopt, "ValidationError: the file is empty"},
      {"unsupported",
       {1, 2},
       "clip.gif",
       patient_,
       std::nullopt,
       "ValidationError: unsupported file type: gif"},
      {"patient id escaping",
       {1, 2},
       "a.pdf",
       "../other",
       std::nullopt,
       "ValidationError: Invalid patient id"},
      {"patient id with separator",
       {1, 2},
       "a.pdf",
       patient_ + "/x",
       std::nullopt,
       "ValidationError: Invalid patient id"},
      {"bad document id",
       {1, 2},
       "a.pdf",
       patient_,
       "xyz",
       "ValidationError: Invalid UUID: invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1"},
  };
  for (const Case& c : cases) {
    PersistRequest r = request(c.bytes, c.name, true);
    r.patient_id = c.patient;
    r.document_id = c.document_id;
    EXPECT_EQ(outcome([&] { persist_bytes(std::move(r), steps()); }), c.expected) << c.what;
    EXPECT_FALSE(fs::exists(vault_.data_folder() / "patients")) << c.what;
  }
  EXPECT_EQ(pictures_.calls, 0);
}

TEST_F(PersistBytes, InsertFailureRemovesEveryFileOfTheCall) {
  PersistRequest r = request(png_header(4000, 3000), "x.png");
  r.patient_id = util::new_uuid_v4();  // names no patient: the foreign key refuses the row
  patient_ = r.patient_id;
  EXPECT_EQ(error_kind_identifier(
                keldrin::testing::error_of([&] { persist_bytes(std::move(r), steps()); }).kind()),
            std::string("DatabaseError"));
  EXPECT_EQ(pictures_.calls, 1);
  EXPECT_EQ(files_in("originals"), 0u);
  EXPECT_EQ(files_in("thumbnails"), 0u);
  EXPECT_EQ(files_in("previews"), 0u);
}

TEST_F(PersistBytes, SealedJpegKeepsTheReceivedDigestAndStoresTheResetBytes) {
  std::array<std::uint8_t, db::Key32::kSize> key{};
  util::fill_random(key);
  const storage::FileKeySet keys{db::Key32(key), std::nullopt, false};
  Bytes received = png_header(900, 1200);
  PersistRequest r = request(received, "photo.jpeg");
  r.keys = &keys;
  PictureSteps picture_steps = steps();
  picture_steps.reset_orientation = [](std::span<const std::uint8_t> in) -> std::optional<Bytes> {
    Bytes out(in.begin(), in.end());
    out.push_back(0);  // a reset that changes the length, so file_size shows which bytes it counts
    return out;
  };
  const records::Document doc = persist_bytes(std::move(r), picture_steps);
  Bytes stored = received;
  stored.push_back(0);
  const fs::path path = folder("originals") / doc.stored_filename;
  EXPECT_EQ(storage::detect_envelope_version(path), 2);
  EXPECT_EQ(storage::read_stored_file(path, &keys), stored);
  EXPECT_EQ(doc.file_size, static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(row(doc.id).content_sha256, storage::sha256_hex(received));
  EXPECT_EQ(pictures_.last_thumbnail_size, "192x256");
  EXPECT_EQ(row(doc.id).preview_state, 2);
}

TEST_F(PersistBytes, PictureFailuresLeaveTheRowToTheBackfills) {
  struct Case {
    std::string what;
    bool thumbnail_fails;
    std::string warning;
    std::int64_t thumb_pipeline;
  };
  const std::vector<Case> cases = {
      {"thumbnail failed", true, "thumbnail failed for ", 0},
      {"preview failed", false, "import: preview generation failed for ", 1},
  };
  for (const Case& c : cases) {
    keldrin::testing::LogCapture log({"keldrin_core::import::pipeline"});
    PictureSteps failing{
        {},
        [&](const fs::path&, const fs::path&, const fs::path&, const std::string& name,
            const storage::FileKeySet*) -> ImportPictures {
          if (c.thumbnail_fails) throw AppError::io("Failed to decode image");
          return {fs::path(name).stem().string() + "_thumb.jpg", PreviewOutcome::Failed,
                  "IO error: out of memory"};
        }};
    const records::Document doc = persist_bytes(request(png_header(3000, 2000), "p.png"), failing);
    const RowState state = row(doc.id);
    EXPECT_EQ(state.preview_state, 0) << c.what;
    EXPECT_EQ(state.thumb_pipeline, c.thumb_pipeline) << c.what;
    EXPECT_EQ(log.matching(c.warning + doc.stored_filename).size(), 1u) << c.what << "\n"
                                                                        << log.all_text();
    EXPECT_EQ(log.all_text().find("p.png"), std::string::npos)
        << "warnings name the stored file only";
  }
}

TEST_F(PersistBytes, NodesAreAppliedAndATaggingFailureStillAnswersTheDocument) {
  {
    db::Connection c = vault_.pool()->acquire();
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('r1', 'Findings', "
        "NULL, 'r1', "
        "'document')");
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('n1', 'Ortho', "
        "'r1', 'r1', "
        "'document')");
  }
  PersistRequest tagged = request({'a'}, "a.txt");
  tagged.node_ids = {"n1"};
  const records::Document doc = persist_bytes(std::move(tagged), steps());
  EXPECT_EQ(db::taxonomy_tagging_repository::get_document_nodes(*vault_.pool(), doc.id).items,
            std::vector<std::string>{"n1"});

  keldrin::testing::LogCapture log({"keldrin_core::import::pipeline"});
  PersistRequest unknown = request({'b'}, "b.txt");
  unknown.node_ids = {"no-such-node"};
  const records::Document untagged = persist_bytes(std::move(unknown), steps());
  EXPECT_TRUE(db::taxonomy_tagging_repository::get_document_nodes(*vault_.pool(), untagged.id)
                  .items.empty());
  EXPECT_EQ(
      log.matching("generate: taxonomy assignment failed for " + untagged.stored_filename).size(),
      1u)
      << log.all_text();
}

TEST_F(PersistBytes, RealPicturesGetThumbnailsAndPreviewsBySize) {
  struct Case {
    std::string what;
    Bytes bytes;
    std::string name;
    std::uint32_t thumb_width;
    std::uint32_t thumb_height;
    bool preview;
    std::int64_t state_after;
  };
  const std::vector<Case> cases = {
      {"4000x3000", import::testing::black_png(4000, 3000), "big.png", 256, 192, true, 1},
      {"800x600", import::testing::black_png(800, 600), "small.png", 256, 192, false, 2},
      {"portrait 600x800", import::testing::black_png(600, 800), "tall.png", 192, 256, false, 2},
  };
  const PictureSteps real = default_picture_steps();
  for (const Case& c : cases) {
    const records::Document doc = persist_bytes(request(c.bytes, c.name, true), real);
    ASSERT_TRUE(doc.thumbnail_filename.has_value()) << c.what;
    const Image thumb = decode_image_bytes(
        storage::read_stored_file(folder("thumbnails") / *doc.thumbnail_filename, nullptr));
    EXPECT_EQ(thumb.width, c.thumb_width) << c.what;
    EXPECT_EQ(thumb.height, c.thumb_height) << c.what;
    const fs::path preview =
        folder("previews") / (fs::path(doc.stored_filename).stem().string() + "_preview.jpg");
    EXPECT_EQ(fs::exists(preview), c.preview) << c.what;
    if (c.preview) {
      const Image shown = decode_image_bytes(storage::read_stored_file(preview, nullptr));
      EXPECT_EQ(shown.width, 1600u);
      EXPECT_EQ(shown.height, 1200u);
    }
    EXPECT_EQ(row(doc.id).preview_state, c.state_after) << c.what;
  }
}

TEST_F(PersistBytes, JpegOrientationIsResetWhileTheDigestKeepsTheReceivedBytes) {
  const Bytes received =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(40, 30, 3), 6);
  ASSERT_EQ(read_exif_orientation(received), 6);
  const records::Document doc =
      persist_bytes(request(received, "turned.jpg"), default_picture_steps());
  const Bytes stored =
      storage::read_stored_file(folder("originals") / doc.stored_filename, nullptr);
  EXPECT_EQ(read_exif_orientation(stored), 1);
  EXPECT_EQ(stored.size(), received.size());
  EXPECT_EQ(doc.file_size, static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(row(doc.id).content_sha256, storage::sha256_hex(received));
  EXPECT_NE(storage::sha256_hex(stored), storage::sha256_hex(received));
}

}  // namespace
}  // namespace keldrin::import
