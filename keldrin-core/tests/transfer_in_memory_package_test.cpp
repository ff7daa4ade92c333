// The patient file built in memory: the same bytes the file-writing export publishes, the
// empty patient's package, and readability by the import's container reader.

#include "keldrin/core/transfer/in_memory_package.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "temp_dir.hpp"
#include "transfer_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

using transfertest::document;
using transfertest::minimal_manifest;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(InMemoryPackage, AnEmptyPatientIsHeaderManifestAndAZeroCount) {
  const std::vector<std::uint8_t> package = build_patient_package(minimal_manifest(), {}, nullptr);
  ASSERT_GT(package.size(), 14u);
  EXPECT_EQ(text_of(package).substr(0, 6), std::string("KDPX\x01\x00", 6));
  const std::uint32_t length = static_cast<std::uint32_t>(package[6]) | package[7] << 8 |
                               package[8] << 16 | package[9] << 24;
  EXPECT_EQ(package.size(), 10u + length + 4u);
  EXPECT_EQ(text_of(package).substr(10 + length), std::string(4, '\0'));
  const auto manifest =
      json::from_json_text<records::Manifest>(text_of(package).substr(10, length));
  // The digest of the four zero bytes of an empty block section.
  EXPECT_EQ(manifest.payload_sha256,
            "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  EXPECT_EQ(manifest.payload_sha256, util::sha256_hex(std::string(4, '\0')));
}

TEST(InMemoryPackage, EqualsWhatTheFileExportPublishes) {
  keldrin::testing::TempDir dir;
  records::Manifest manifest = minimal_manifest();
  manifest.documents.push_back(document("a", "jpg", 0, 1));
  manifest.documents.push_back(document("b", "pdf", 2));
  const std::vector<std::string> blocks = {std::string(70'000, 'x'), "thumb", "%PDF-1.7"};

  const auto file = transfertest::write_patient_file(dir.path(), "p.kdx", manifest, blocks);
  std::vector<StagedBlob> staged;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    staged.push_back({dir.path() / ("block-p.kdx-" + std::to_string(i)), blocks[i].size()});
  }
  const std::vector<std::uint8_t> package = build_patient_package(manifest, staged, nullptr);
  EXPECT_EQ(text_of(package), transfertest::read_bytes(file));

  // The import's reader opens it and finds the digest the manifest states.
  const auto copy = dir.path() / "copy.kdx";
  transfertest::write_bytes(copy, text_of(package));
  ContainerIndex index = open_patient_export_file(copy);
  EXPECT_EQ(index.block_count(), 3u);
  const auto read = json::from_json_text<records::Manifest>(text_of(index.manifest));
  EXPECT_EQ(compute_payload_digest(index), read.payload_sha256);
  EXPECT_EQ(read.documents[0].original_blob.sha256, util::sha256_hex(blocks[0]));
  EXPECT_EQ(read.documents[0].thumbnail_blob->len, 5u);
}

TEST(InMemoryPackage, ADocumentIndexBeyondTheBlocksIsRefused) {
  records::Manifest manifest = minimal_manifest();
  manifest.documents.push_back(document("a", "jpg", 3));
  EXPECT_THROW(
      {
        try {
          (void)build_patient_package(manifest, {}, nullptr);
        } catch (const AppError& e) {
          EXPECT_EQ(e, AppError::validation("the export lost track of a document's data"));
          throw;
        }
      },
      AppError);
}

}  // namespace
}  // namespace keldrin::transfer
