#include "keldrin/core/import/direct_import.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <algorithm>
#include "document_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes picture(std::uint32_t width, std::uint32_t height, ImageFormat format) {
  Image image{width, height, 3, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return encode_image(image, format, 75);
}

// A JPEG whose EXIF block declares orientation 6 (turned), little-endian TIFF header.
Bytes turned_jpeg() {
  const Bytes plain = picture(40, 20, ImageFormat::Jpeg);
  const Bytes tiff = {'I',  'I',  42, 0, 8, 0, 0, 0,  // header, first directory at 8
                      1,    0,                        // one entry
                      0x12, 0x01, 3,  0, 1, 0, 0, 0,
                      6,    0,    0,  0,   // tag 274, SHORT, count 1, value 6
                      0,    0,    0,  0};  // no next directory
  Bytes app1 = {0xFF, 0xE1};
  const std::size_t length = 2 + 6 + tiff.size();
  app1.push_back(static_cast<std::uint8_t>(length >> 8));
  app1.push_back(static_cast<std::uint8_t>(length));
  for (char c : std::string_view("Exif\0\0", 6)) app1.push_back(static_cast<std::uint8_t>(c));
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  Bytes out = plain;
  out.insert(out.begin() + 2, app1.begin(), app1.end());
  return out;
}

storage::FileKeySet random_keys() {
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  return storage::FileKeySet{db::Key32(raw), std::nullopt, false};
}

std::size_t files_in(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(folder), {}));
}

class DirectImport : public ::testing::Test {
 protected:
  testing::TempVault vault_;
  testing::TempDir root_{"keldrin-direct-import"};
  testing::TempDir sources_{"keldrin-import-sources"};
  storage::FileKeySet keys_ = random_keys();
  std::string patient_ = documenttest::add_patient(*vault_.pool());

  DirectImportContext context() {
    DirectImportContext c;
    c.storage_root = root_.path();
    c.keys = &keys_;
    c.pool = vault_.pool();
    c.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return c;
  }
  fs::path patient_folder() const { return root_.path() / "patients" / patient_; }
  std::string digest_column(const std::string& id) {
    db::Connection c = vault_.pool()->acquire();
    return c.query_one<std::string>("SELECT content_sha256 FROM documents WHERE id = ?", id);
  }
};

// The four files the MCP tools meet most: a wide photo (gets a preview), a picture within the
// preview bound (needs none), an empty file and a path that does not exist.
TEST_F(DirectImport, ImportsPicturesAndReportsEmptyAndMissingFiles) {
  const Bytes wide = picture(1601, 100, ImageFormat::Jpeg);
  const Bytes screen = picture(1600, 1200, ImageFormat::Png);
  put(sources_ / "Wide Photo.JPG", wide);
  put(sources_ / "scan.png", screen);
  put(sources_ / "empty.txt", {});
  ImportFilesRequest request;
  request.patient_id = patient_;
  request.file_paths = {(sources_ / "Wide Photo.JPG").string(), (sources_ / "scan.png").string(),
                        (sources_ / "empty.txt").string(), (sources_ / "missing.pdf").string()};
  request.file_times_ms[(sources_ / "scan.png").string()] = 253'402'300'799'999;

  const ImportResult result = import_files_from_disk(context(), request);

  ASSERT_EQ(result.document_ids.size(), 2u);
  const ImportResult expected{
      2,
      0,
      {"empty.txt: the file is empty", "missing.pdf: could not read the source file"},
      result.document_ids};
  EXPECT_EQ(result, expected);
  EXPECT_EQ(
      import_result_json(result),
      R"({"imported":2,"skipped":0,"errors":["empty.txt: the file is empty","missing.pdf: could not read the )"
      R"(source file"],"documentIds":[")" +
          result.document_ids[0] + R"(",")" + result.document_ids[1] + R"("]})");

  const records::Document jpg = db::document_repository::get(vault_.pool(), result.document_ids[0]);
  const records::Document png = db::document_repository::get(vault_.pool(), result.document_ids[1]);
  struct Expect {
    const records::Document& row;
    const Bytes& source;
    std::string original, type, mime;
    std::int64_t preview_state;
    bool preview_file;
  };
  const std::vector<Expect> rows = {
      {jpg, wide, "Wide Photo.JPG", "jpg", "image/jpeg", 1, true},
      {png, screen, "scan.png", "png", "image/png", 2, false},
  };
  for (const Expect& e : rows) {
    SCOPED_TRACE(e.original);
    EXPECT_EQ(e.row.patient_id, patient_);
    EXPECT_EQ(e.row.original_filename, e.original);
    EXPECT_EQ(e.row.file_type, e.type);
    EXPECT_EQ(e.row.mime_type, e.mime);
    EXPECT_EQ(e.row.preview_state, e.preview_state);
    EXPECT_TRUE(e.row.stored_filename.ends_with("." + e.type));
    EXPECT_EQ(digest_column(e.row.id), storage::sha256_hex(e.source));
    const fs::path stored = patient_folder() / "originals" / e.row.stored_filename;
    EXPECT_EQ(storage::read_stored_file(stored, &keys_), e.source);  // sealed, reads back whole
    EXPECT_NE(get(stored), e.source);
    EXPECT_EQ(e.row.file_size, static_cast<std::int64_t>(e.source.size()));
    ASSERT_TRUE(e.row.thumbnail_filename.has_value());
    const Image thumb = decode_image_bytes(storage::read_stored_file(
        patient_folder() / "thumbnails" / *e.row.thumbnail_filename, &keys_));
    EXPECT_LE(std::max(thumb.width, thumb.height), 256u);
    const fs::path preview =
        patient_folder() / "previews" / preview_file_name(e.row.stored_filename);
    EXPECT_EQ(fs::exists(preview), e.preview_file);
    if (e.preview_file) {
      const Image shown = decode_image_bytes(storage::read_stored_file(preview, &keys_));
      EXPECT_EQ(shown.width, 1600u);
    }
  }
  EXPECT_EQ(png.document_date, "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(jpg.import_date, png.import_date);
  // The import's smart tags reached both new documents.
  for (const std::string& id : result.document_ids) {
    const auto tags = db::tag_repository::list_document_tags(*vault_.pool(), id);
    EXPECT_FALSE(tags.items.empty()) << id;
  }
}

// The patient id becomes a folder name: anything but a UUID is refused before any write.
TEST_F(DirectImport, PatientIdWithPathCharactersIsRefusedAndNothingIsWritten) {
  put(sources_ / "a.txt", {'x'});
  for (const std::string id :
       {"../../etc", "a/b", "", "..", "not-a-uuid", "1b4e28ba-2d11-4c58-9c5b-0c7a5f0b6f2d/../x"}) {
    ImportFilesRequest request;
    request.patient_id = id;
    request.file_paths = {(sources_ / "a.txt").string()};
    try {
      import_files_from_disk(context(), request);
      ADD_FAILURE() << "accepted " << id;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError) << id;
      EXPECT_TRUE(error.message().starts_with("Invalid UUID: ")) << id;
    }
    EXPECT_EQ(files_in(root_.path()), 0u) << id;
  }
}

// A row that cannot be written (no such patient) takes its stored file, thumbnail and preview
// with it.
TEST_F(DirectImport, FailedRowLeavesNoFilesBehind) {
  put(sources_ / "wide.jpg", picture(1700, 50, ImageFormat::Jpeg));
  ImportFilesRequest request;
  request.patient_id = "1b4e28ba-2d11-4c58-9c5b-0c7a5f0b6f2d";  // no such patient row
  request.file_paths = {(sources_ / "wide.jpg").string()};
  const ImportResult result = import_files_from_disk(context(), request);
  EXPECT_EQ(result, (ImportResult{0, 0, {"wide.jpg: could not save the document record"}, {}}));
  const fs::path folder = root_.path() / "patients" / request.patient_id;
  EXPECT_EQ(files_in(folder / "originals"), 0u);
  EXPECT_EQ(files_in(folder / "thumbnails"), 0u);
  EXPECT_EQ(files_in(folder / "previews"), 0u);
}

// Per-file outcomes that do not stop the import: tags, nodes, smart tags, names and types,
// an undecodable picture and a folder given as a file.
TEST_F(DirectImport, PerFileOutcomes) {
  const records::Tag tag = db::tag_repository::create(*vault_.pool(), "Recall", "document_type");
  const records::TaxNode root =
      db::taxonomy_node_repository::create_root(*vault_.pool(), "Findings", "document");
  const records::TaxNode node =
      db::taxonomy_node_repository::create(*vault_.pool(), root.id, "Caries", false);
  put(sources_ / "a.txt", {'a'});
  put(sources_ / "NOTES.TXT", {'n'});
  put(sources_ / "README", {'r'});
  put(sources_ / "bad.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  fs::create_directories(sources_ / "folder.pdf");
  const std::string a = (sources_ / "a.txt").string();

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::string> tags;
    bool with_node;
    bool skip_smart;
    std::vector<std::string> errors;
    std::size_t imported;
  };
  const std::string unknown_tag = "00000000-0000-4000-8000-000000000001";
  const std::vector<Case> cases = {
      {"tags and nodes", {a}, {tag.id}, true, false, {}, 1},
      // The nodes still apply after a failed tag assignment: their expected version stays 0.
      {"tag fails", {a}, {unknown_tag}, true, false, {"a.txt: tag assignment failed"}, 1},
      {"no smart tags", {a}, {}, false, true, {}, 1},
      {"names and types",
       {(sources_ / "NOTES.TXT").string(), (sources_ / "README").string()},
       {},
       false,
       false,
       {},
       2},
      {"same file twice", {a, a}, {}, false, false, {}, 2},
      {"undecodable picture",
       {(sources_ / "bad.png").string()},
       {},
       false,
       false,
       {"bad.png: thumbnail generation failed"},
       1},
      {"folder",
       {(sources_ / "folder.pdf").string()},
       {},
       false,
       false,
       {"folder.pdf: could not read the source file"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportFilesRequest request;
    request.patient_id = patient_;
    request.file_paths = c.paths;
    request.tag_ids = c.tags;
    if (c.with_node) request.node_ids = {node.id};
    request.skip_smart_tags = c.skip_smart;
    const ImportResult result = import_files_from_disk(context(), request);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.imported, c.imported);
    ASSERT_EQ(result.document_ids.size(), c.imported);
    std::vector<records::Document> rows;
    for (const std::string& id : result.document_ids)
      rows.push_back(db::document_repository::get(vault_.pool(), id));
    for (const records::Document& row : rows) {
      const auto tags = db::tag_repository::list_document_tags(*vault_.pool(), row.id).items;
      const bool has_smart = std::any_of(
          tags.begin(), tags.end(), [](const records::Tag& t) { return t.tag_type == "smart"; });
      EXPECT_EQ(has_smart, !c.skip_smart);
      const bool has_tag = std::any_of(tags.begin(), tags.end(),
                                       [&](const records::Tag& t) { return t.id == tag.id; });
      EXPECT_EQ(has_tag, c.tags == std::vector<std::string>{tag.id});
      const auto nodes =
          db::taxonomy_tagging_repository::get_document_nodes(*vault_.pool(), row.id).items;
      EXPECT_EQ(nodes,
                c.with_node ? std::vector<std::string>{node.id} : std::vector<std::string>{});
    }
    if (c.name == "names and types") {
      EXPECT_EQ(rows[0].file_type, "txt");
      EXPECT_EQ(rows[0].original_filename, "NOTES.TXT");
      EXPECT_TRUE(rows[0].stored_filename.ends_with(".txt"));
      EXPECT_EQ(rows[1].file_type, "");
      EXPECT_EQ(rows[1].mime_type, "application/octet-stream");
      EXPECT_TRUE(util::is_canonical_uuid(rows[1].stored_filename)) << rows[1].stored_filename;
    }
    if (c.name == "same file twice") {
      EXPECT_NE(rows[0].stored_filename, rows[1].stored_filename);
    }
    if (c.name == "undecodable picture") {
      EXPECT_FALSE(rows[0].thumbnail_filename.has_value());
      EXPECT_EQ(rows[0].preview_state, 0);
    }
  }
}

// A full volume refuses the file before anything is written; a thumbnails folder that cannot
// be made costs only the thumbnail. Log lines never name the source file.
TEST_F(DirectImport, FullVolumeAndBlockedThumbnailFolder) {
  put(sources_ / "Secret Name.jpg", picture(300, 200, ImageFormat::Jpeg));
  ImportFilesRequest request;
  request.patient_id = patient_;
  request.file_paths = {(sources_ / "Secret Name.jpg").string()};

  DirectImportContext full = context();
  full.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1024); };
  testing::LogCapture log({"keldrin_core::import::pipeline"});
  const ImportResult refused = import_files_from_disk(full, request);
  EXPECT_EQ(refused,
            (ImportResult{
                0,
                0,
                {"Secret Name.jpg: not enough free space to store it; free up space on the clinic "
                 "host and try again"},
                {}}));
  EXPECT_EQ(files_in(patient_folder() / "originals"), 0u);

  put(patient_folder() / "thumbnails", {'x'});  // a file where the folder belongs
  const ImportResult imported = import_files_from_disk(context(), request);
  EXPECT_EQ(imported.imported, 1u);
  EXPECT_EQ(imported.errors,
            std::vector<std::string>{"Secret Name.jpg: could not prepare the thumbnail folder"});
  const records::Document row =
      db::document_repository::get(vault_.pool(), imported.document_ids.at(0));
  EXPECT_FALSE(row.thumbnail_filename.has_value());
  EXPECT_EQ(row.preview_state, 0);
  EXPECT_NE(log.all_text().find(row.stored_filename), std::string::npos);
  EXPECT_EQ(log.all_text().find("Secret Name"), std::string::npos);
}

TEST(DirectImportStreaming, ChoiceOfWay) {
  struct Case {
    std::string name;
    std::uint64_t length;
    bool keys;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"scan.bin", 268'435'456, true, true},   {"scan.bin", 268'435'455, true, false},
      {"scan.bin", 268'435'456, false, true},  {"scan.bin", 268'435'455, false, false},
      {"clip.mp4", 10'000, true, true},        {"clip.mp4", 10'000, false, false},
      {"clip.MOV", 10'000, true, true},        {"clip.webm", 1, true, true},
      {"photo.jpg", 268'435'457, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_stream_import(c.name, c.length, kDirectImportStreamThreshold, c.keys),
              c.streamed)
        << c.name << " " << c.length;
  }
}

// Both ways end to end, at the threshold and one byte below, with and without keys; and a
// turned JPEG stored upright with the source's digest.
TEST(DirectImportStore, StoresAndVerifiesEitherWay) {
  constexpr std::uint64_t kThreshold = 300'000;
  testing::TempDir dir;
  const storage::FileKeySet keys = random_keys();
  struct Case {
    std::uint64_t length;
    bool with_keys;
    bool streamed;
    int version;  // envelope version of the stored file; 0 plain
  };
  const std::vector<Case> cases = {
      {kThreshold, true, true, 3},
      {kThreshold - 1, true, false, 2},
      {kThreshold, false, true, 0},
      {kThreshold - 1, false, false, 0},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.length) + (c.with_keys ? " keys" : " plain");
    Bytes source = util::random_bytes(static_cast<std::size_t>(c.length));
    source[0] = 'x';  // never an envelope magic
    put(dir / "src.bin", source);
    const fs::path stored = dir / ("store/patients/p/originals/" + std::to_string(c.length) +
                                   (c.with_keys ? "k" : "p"));
    fs::create_directories(stored.parent_path());
    const auto outcome = store_imported_file(dir / "src.bin", stored, c.length, kThreshold,
                                             c.with_keys ? &keys : nullptr);
    ASSERT_TRUE(std::holds_alternative<StoredImport>(outcome))
        << label << ": " << std::get<StoreFailure>(outcome).text;
    const StoredImport& done = std::get<StoredImport>(outcome);
    EXPECT_EQ(done.streamed, c.streamed) << label;
    EXPECT_EQ(done.content_sha256, storage::sha256_hex(source)) << label;
    EXPECT_EQ(done.stored_length, c.length) << label;
    const Bytes on_disk = get(stored);
    EXPECT_EQ(storage::detect_envelope_version_in(on_disk), c.version) << label;
    storage::VectorSink plain;
    storage::copy_stored_plaintext(stored, c.with_keys ? &keys : nullptr, plain);
    EXPECT_EQ(plain.data, source) << label;
  }
  for (const auto& entry : fs::directory_iterator(dir / "store/patients/p/originals")) {
    EXPECT_EQ(entry.path().filename().native().find(".enc-tmp-"), std::string::npos);
  }

  // A source that is not the declared length is refused and leaves nothing.
  put(dir / "src.bin", Bytes(1000, 'a'));
  const fs::path stored = dir / "store/patients/p/originals/changed";
  for (std::uint64_t threshold : {kThreshold, std::uint64_t{10}}) {
    const auto outcome = store_imported_file(dir / "src.bin", stored, 999, threshold, &keys);
    ASSERT_TRUE(std::holds_alternative<StoreFailure>(outcome));
    EXPECT_EQ(std::get<StoreFailure>(outcome).text,
              threshold == kThreshold
                  ? "the file changed while it was being imported, so nothing was stored"
                  : "could not be stored");
    EXPECT_FALSE(fs::exists(stored));
  }
  const auto missing = store_imported_file(dir / "nope.bin", stored, 10, kThreshold, &keys);
  EXPECT_EQ(std::get<StoreFailure>(missing).text, "could not read the source file");

  const Bytes turned = turned_jpeg();
  put(dir / "turned.jpg", turned);
  const fs::path upright = dir / "store/patients/p/originals/upright.jpg";
  const auto outcome =
      store_imported_file(dir / "turned.jpg", upright, turned.size(), kThreshold, &keys);
  ASSERT_TRUE(std::holds_alternative<StoredImport>(outcome));
  EXPECT_EQ(std::get<StoredImport>(outcome).content_sha256, storage::sha256_hex(turned));
  const Bytes stored_plain = storage::read_stored_file(upright, &keys);
  ASSERT_EQ(stored_plain.size(), turned.size());
  EXPECT_NE(stored_plain, turned);
  EXPECT_EQ(read_exif_orientation(stored_plain), 1);
  EXPECT_EQ(read_exif_orientation(turned), 6);
}

}  // namespace
}  // namespace keldrin::import
