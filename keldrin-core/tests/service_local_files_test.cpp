// Reads, exports and decrypted copies of stored files on a real encrypted vault: whole and
// conditional reads, ranged reads, model streams and the refusals without the file key.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "wait.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::make_patient;
using testing::outcome;
using testing::ServiceVault;
using testing::store_document;

constexpr std::uint32_t kChunk = 1'048'576;
constexpr std::uint64_t kMiB = 1'048'576;

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 7));
  return bytes;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t first,
                                std::uint64_t last) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(first),
          bytes.begin() + static_cast<std::ptrdiff_t>(last + 1)};
}

std::vector<std::uint8_t> read_plain(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether this process holds a descriptor on the file.
bool file_is_open(const fs::path& file) {
  const fs::path target = fs::canonical(file);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == target) return true;
  }
  return false;
}

TEST(LocalFileReads, RangesAreCappedAtEightMebibytesAndOutsideRangesRefused) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto content = pattern(20 * kMiB);
  // One file in the chunked envelope, one in the one-shot envelope: both answer by range.
  store_document(vault, patient.id, "big.mp4", content, std::nullopt, kChunk);
  store_document(vault, patient.id, "small.pdf", slice(content, 0, 3 * kMiB - 1));
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

  const auto capped = vault.service().read_document_range(patient.id, "big.mp4", 0, kTop);
  EXPECT_EQ(capped.start, 0u);
  EXPECT_EQ(capped.end, 8 * kMiB - 1);
  EXPECT_EQ(capped.total, 20 * kMiB);
  EXPECT_TRUE(capped.bytes == slice(content, 0, 8 * kMiB - 1));

  struct Case {
    const char* name;
    std::uint64_t start, end, total;
  };
  for (const Case& c : {Case{"big.mp4", kChunk - 3, 3 * kChunk + 5, 20 * kMiB},
                        Case{"big.mp4", 20 * kMiB - 10, 20 * kMiB - 1, 20 * kMiB},
                        Case{"small.pdf", 100, 2 * kMiB, 3 * kMiB}}) {
    const auto range = vault.service().read_document_range(patient.id, c.name, c.start, c.end);
    EXPECT_EQ(range.end, c.end) << c.name;
    EXPECT_EQ(range.total, c.total) << c.name;
    EXPECT_TRUE(range.bytes == slice(content, c.start, c.end)) << c.name << " " << c.start;
  }
  for (const auto& range : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {20 * kMiB - 5, 20 * kMiB}, {20 * kMiB, 20 * kMiB + 5}, {10, 9}, {kTop - 1, kTop}}) {
    EXPECT_EQ(outcome([&] {
                vault.service().read_document_range(patient.id, "big.mp4", range.first,
                                                    range.second);
              }),
              "ValidationError: the requested range is not satisfiable")
        << range.first << ".." << range.second;
  }
  EXPECT_EQ(outcome([&] { vault.service().read_document_range(patient.id, "gone.mp4", 0, 1); }),
            "NotFound: file not found: originals/gone.mp4");
  EXPECT_EQ(outcome([&] { vault.service().read_document_range(patient.id, "..", 0, 1); }),
            "ValidationError: Invalid stored: contains path traversal characters");
}

TEST(LocalFileReads, CachedReadsAnswerNotModifiedForAMatchingValidator) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  store_document(vault, patient.id, "a.jpg", pattern(100), "a_thumb.jpg");

  const auto first =
      vault.service().read_document_file_cached(patient.id, "thumbnails", "a_thumb.jpg", {});
  const auto* fresh = std::get_if<records::CachedFileRead::Fresh>(&first.value);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->bytes, (std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xd9}));
  ASSERT_TRUE(fresh->validator.has_value());
  const std::string tag = *fresh->validator;

  struct Case {
    std::string header;
    bool not_modified;
  };
  for (const Case& c : {Case{tag, true}, Case{"W/" + tag, true}, Case{"\"other\", " + tag, true},
                        Case{"*", true}, Case{"\"other\"", false}}) {
    const auto read = vault.service().read_document_file_cached(patient.id, "thumbnails",
                                                                "a_thumb.jpg", c.header);
    EXPECT_EQ(std::holds_alternative<records::CachedFileRead::NotModified>(read.value),
              c.not_modified)
        << c.header;
  }
  EXPECT_EQ(outcome([&] {
              vault.service().read_document_file_cached(patient.id, "originals", "a.jpg", tag);
            }),
            "ValidationError: kind must be 'thumbnails' or 'previews'");
}

TEST(LocalFileReads, WholeReadsRefuseChunkedFilesAndRepairMissingPreviews) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto picture = store_document(vault, patient.id, "scan-1.jpg", pattern(10));
  store_document(vault, patient.id, "big.mp4", pattern(2 * kChunk), std::nullopt, kChunk);
  EXPECT_EQ(vault.service().read_document_file(patient.id, "originals", "scan-1.jpg"), pattern(10));
  EXPECT_EQ(
      outcome([&] { vault.service().read_document_file(patient.id, "originals", "big.mp4"); }),
      "ValidationError: cannot read: this document is stored in the chunked (streaming) "
      "envelope and cannot be read into memory. Open it externally on the clinic host "
      "instead.");
  EXPECT_EQ(outcome([&] { vault.service().read_document_file(patient.id, "Originals", "a"); }),
            "ValidationError: kind must be 'originals', 'thumbnails' or 'previews'");

  auto connection = vault.vault().pool()->acquire();
  connection.execute("UPDATE documents SET preview_state = 1 WHERE id = ?", picture.id);
  auto state = [&] {
    return connection.query_one<std::int64_t>("SELECT preview_state FROM documents WHERE id = ?",
                                              picture.id);
  };
  for (const char* other : {"scan-1_preview.JPG", "scan.1_preview.jpg"}) {
    EXPECT_EQ(
        error_of([&] { vault.service().read_document_file(patient.id, "previews", other); }).kind(),
        ErrorKind::NotFound);
    EXPECT_EQ(state(), 1) << other;
  }
  EXPECT_EQ(outcome([&] {
              vault.service().read_document_file(patient.id, "previews", "scan-1_preview.jpg");
            }),
            "NotFound: file not found: previews/scan-1_preview.jpg");
  EXPECT_EQ(state(), 0);
}

TEST(LocalFileReads, ModelStreamsSendFourMebibyteChunksAndStopWhenDropped) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto content = pattern(10 * kMiB + 123);
  const auto model = store_document(vault, patient.id, "jaw.STL", content, std::nullopt, kChunk);
  auto connection = vault.vault().pool()->acquire();
  connection.execute("UPDATE documents SET file_type = 'STL' WHERE id = ?", model.id);

  ModelStream stream = vault.service().open_model_stream(patient.id, model.id);
  EXPECT_EQ(stream.length, content.size());
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> received;
  while (auto item = stream.chunks.receive()) {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*item);
    ASSERT_NE(bytes, nullptr) << std::get<AppError>(*item).message();
    sizes.push_back(bytes->size());
    received.insert(received.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4 * kMiB, 4 * kMiB, 2 * kMiB + 123}));
  EXPECT_TRUE(received == content);

  // A reader that goes away after the first chunk ends the producer: it lets go of the file.
  const fs::path stored = vault.data_folder() / "patients" / patient.id / "originals" / "jaw.STL";
  {
    ModelStream dropped = vault.service().open_model_stream(patient.id, model.id);
    ASSERT_TRUE(dropped.chunks.receive().has_value());
  }
  EXPECT_TRUE(testing::eventually([&] { return !file_is_open(stored); }));

  const auto text = store_document(vault, patient.id, "jaw.obj", content, std::nullopt, kChunk);
  EXPECT_EQ(outcome([&] { vault.service().open_model_stream(patient.id, text.id); }),
            "ValidationError: the source must be an STL or PLY document");
  EXPECT_EQ(outcome([&] { vault.service().open_model_stream(patient.id, "nothing"); }),
            "NotFound: the model source document does not exist");
}

TEST(LocalFileReads, WithoutTheFileKeyNothingIsServedOrWritten) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto model = store_document(vault, patient.id, "jaw.stl", pattern(1000), "t.jpg");
  store_document(vault, patient.id, "big.mp4", pattern(2 * kChunk), std::nullopt, kChunk);
  const auto picture = store_document(vault, patient.id, "p.png", pattern(10));
  const auto keyless = vault.service_without_keys();
  const fs::path outside = vault.vault().data_folder().parent_path() / "out.stl";

  const std::vector<std::function<void()>> calls{
      [&] { keyless->read_document_file(patient.id, "originals", "jaw.stl"); },
      [&] { keyless->read_document_file_cached(patient.id, "thumbnails", "t.jpg", {}); },
      [&] { keyless->read_document_range(patient.id, "jaw.stl", 0, 10); },
      [&] { keyless->open_model_stream(patient.id, model.id); },
      [&] { keyless->export_original_to_file(patient.id, "originals", "jaw.stl", outside); },
      [&] { keyless->prepare_external_copy(patient.id, "big.mp4"); },
      [&] { keyless->read_library_file("originals", "a.pdf"); },
      [&] {
        keyless->upload(patient.id, {{"new.pdf", pattern(10)}}, std::nullopt);
      },
      [&] {
        keyless->crop_image(patient.id, picture.id, {0.5f, 0.5f, 0.5f, 0.5f, 0}, {});
      },
      [&] { keyless->transform_image(patient.id, picture.id, 90, false, false); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(outcome(calls[i]),
              "CryptoError: this document is encrypted at rest and the file key is not loaded")
        << i;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(vault.data_folder() / ".open-tmp" / "big.mp4"));
  // Reads that touch no stored file still work.
  EXPECT_EQ(keyless->list_documents(patient.id).size(), 3u);
  auto connection = vault.vault().pool()->acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT MAX(edit_generation) FROM documents"), 0);
}

TEST(LocalFileExports, NamesAreCheckedAndTheDataFolderRefused) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto content = pattern(3 * kChunk + 17);
  store_document(vault, patient.id, "scan.JPG", content, std::nullopt, kChunk);
  const fs::path outside = vault.data_folder().parent_path() / "exports";
  fs::create_directories(outside);

  struct Case {
    fs::path destination;
    std::string kind;
    std::string expected;
  };
  const std::string name_refusal =
      "ValidationError: Export name must keep the document extension and contain no path "
      "separators";
  const std::vector<Case> cases{
      {outside / "scan.png", "bogus", name_refusal},
      {outside / "scan", "originals", name_refusal},
      {outside / "scan..jpg", "originals", name_refusal},
      {outside / "scan.jpg", "previews",
       "ValidationError: kind must be 'originals' or 'thumbnails'"},
      {vault.data_folder() / "scan.jpg", "originals",
       "ValidationError: Export destination must be outside the clinic data folder"},
      {vault.data_folder() / "patients" / patient.id / "originals" / "scan.jpg", "originals",
       "ValidationError: Export destination must be outside the clinic data folder"},
      {outside / "t.jpg", "thumbnails", "NotFound: file not found: thumbnails/scan.JPG"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                vault.service().export_original_to_file(patient.id, c.kind, "scan.JPG",
                                                        c.destination.string());
              }),
              c.expected)
        << c.destination;
    EXPECT_FALSE(fs::exists(c.destination)) << c.destination;
  }
  const fs::path target = outside / "scan.jpg";
  EXPECT_EQ(
      vault.service().export_original_to_file(patient.id, "originals", "scan.JPG", target.string()),
      content.size());
  EXPECT_TRUE(read_plain(target) == content);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(LocalFileExports, ExternalCopiesOnlyForChunkedFiles) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  const auto content = pattern(2 * kChunk + 5);
  store_document(vault, patient.id, "big.mp4", content, std::nullopt, kChunk);
  store_document(vault, patient.id, "small.pdf", pattern(50));

  EXPECT_FALSE(vault.service().prepare_external_copy(patient.id, "small.pdf").has_value());
  EXPECT_FALSE(fs::exists(vault.data_folder() / ".open-tmp" / "small.pdf"));
  const auto first = vault.service().prepare_external_copy(patient.id, "big.mp4");
  const auto second = vault.service().prepare_external_copy(patient.id, "big.mp4");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(first->path, second->path);
  EXPECT_TRUE(read_plain(first->path) == content);
  EXPECT_EQ(std::distance(fs::directory_iterator(vault.data_folder() / ".open-tmp"),
                          fs::directory_iterator()),
            1);
  EXPECT_EQ(outcome([&] { vault.service().read_original(other.id, "big.mp4"); }),
            "NotFound: Document with filename big.mp4 not found for patient " + other.id);
  EXPECT_EQ(vault.service().read_original(patient.id, "big.mp4"),
            (vault.data_folder() / "patients" / patient.id / "originals" / "big.mp4").string());
  EXPECT_FALSE(vault.service().read_library_original("none.pdf").has_value());
}

}  // namespace
}  // namespace keldrin::service
