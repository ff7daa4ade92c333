// The in-memory export container (the patient package built in memory): its exact layout, the
// empty package, streamed blobs with their digests, and the memory bound.

#include "keldrin/core/storage/export_container.hpp"

#include <gtest/gtest.h>

#include <string>

#include "import_test_helpers.hpp"
#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 6> kSignature = {'K', 'D', 'P', 'X', 1, 0};

std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A manifest as the patient package writes it, carrying the section digest.
ManifestForSection manifest_with_digest(std::string& digest_seen) {
  return [&digest_seen](const std::vector<BlobDigest>&, const std::string& section_sha256) {
    digest_seen = section_sha256;
    records::Manifest manifest;
    manifest.format_version = 2;
    manifest.created_at = "2026-01-01T00:00:00.000Z";
    manifest.source_contract_version = 1;
    manifest.payload_sha256 = section_sha256;
    const std::string text = json::to_json_text(manifest);
    return Bytes(text.begin(), text.end());
  };
}

TEST(ExportContainer, AnEmptyPatientPackageIsHeaderManifestAndAZeroCount) {
  std::string digest;
  const Bytes package =
      build_container_in_memory(kSignature, {}, nullptr, manifest_with_digest(digest));
  // The section is the four bytes of a zero count, and its digest theirs.
  EXPECT_EQ(digest, util::sha256_hex(std::string(4, '\0')));
  EXPECT_EQ(digest, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  ASSERT_GE(package.size(), 14u);
  EXPECT_EQ(std::string(package.begin(), package.begin() + 4), "KDPX");
  EXPECT_EQ(package[4], 1);
  EXPECT_EQ(package[5], 0);
  const std::uint32_t manifest_length = u32_at(package, 6);
  EXPECT_EQ(package.size(), 10u + manifest_length + 4u);
  const records::Manifest manifest = json::from_json_text<records::Manifest>(
      std::string(package.begin() + 10, package.begin() + 10 + manifest_length));
  EXPECT_EQ(manifest.payload_sha256, digest);
  EXPECT_EQ(u32_at(package, 10 + manifest_length), 0u);
}

TEST(ExportContainer, StoredFilesAreStreamedAsBlobsWithTheirDigests) {
  testing::TempDir dir;
  const FileKeySet keys = import::testing::random_keys();
  const Bytes first(300'000, 0x5a);
  const Bytes second = {'t', 'h', 'u', 'm', 'b'};
  const auto first_path = dir.path() / "patients" / "p" / "originals" / "scan.jpg";
  const auto second_path = dir.path() / "patients" / "p" / "thumbnails" / "scan_thumb.jpg";
  std::filesystem::create_directories(first_path.parent_path());
  std::filesystem::create_directories(second_path.parent_path());
  write_stored_file_bytes(first_path, first, &keys);
  write_stored_file_bytes(second_path, second, &keys);
  const std::vector<ExportBlobSource> files = {{first_path, first.size()},
                                               {second_path, second.size()}};

  std::vector<BlobDigest> blobs_seen;
  std::string digest;
  const Bytes package = build_container_in_memory(
      kSignature, files, &keys,
      [&](const std::vector<BlobDigest>& blobs, const std::string& section_sha256) {
        blobs_seen = blobs;
        digest = section_sha256;
        return Bytes{'{', '}'};
      });
  ASSERT_EQ(blobs_seen.size(), 2u);
  EXPECT_EQ(blobs_seen[0].sha256, util::sha256_hex(first));
  EXPECT_EQ(blobs_seen[0].length, first.size());
  EXPECT_EQ(blobs_seen[1].sha256, util::sha256_hex(second));

  const std::size_t section = 10 + 2;
  EXPECT_EQ(u32_at(package, 6), 2u);
  EXPECT_EQ(u32_at(package, section), 2u);
  EXPECT_EQ(u32_at(package, section + 4), first.size());
  EXPECT_EQ(Bytes(package.begin() + section + 8, package.begin() + section + 8 + first.size()),
            first);
  const std::size_t next = section + 8 + first.size();
  EXPECT_EQ(u32_at(package, next), second.size());
  EXPECT_EQ(Bytes(package.begin() + next + 4, package.end()), second);
  EXPECT_EQ(digest, util::sha256_hex(std::span<const std::uint8_t>(package).subspan(section)));
  // One buffer, never grown: the package plus the manifest gap at most.
  EXPECT_LE(package.capacity(), 10 + kMaxExportManifest + (package.size() - section));
}

TEST(ExportContainer, RefusalsComeBeforeOrInsteadOfAWrongPackage) {
  testing::TempDir dir;
  const auto path = dir.path() / "doc.pdf";
  write_stored_file_bytes(path, Bytes(10, 1), nullptr);
  const ManifestForSection small = [](const auto&, const auto&) { return Bytes{'{', '}'}; };

  const auto refusal = [&](std::vector<ExportBlobSource> files, const ManifestForSection& m) {
    try {
      (void)build_container_in_memory(kSignature, files, nullptr, m);
    } catch (const AppError& e) {
      return std::string(e.what());
    }
    return std::string("built");
  };
  // A file that changed size since it was planned.
  EXPECT_EQ(refusal({{path, 11}}, small),
            AppError::validation("a document changed while it was being exported").what());
  // A patient too large for memory is refused before anything is read (the file does not
  // even exist).
  EXPECT_EQ(
      refusal({{dir.path() / "missing", kMaxInMemoryContainer}}, small),
      AppError::validation("this export is too large to build in memory (" +
                           std::to_string(10 + kMaxExportManifest + 4 + 4 + kMaxInMemoryContainer) +
                           " bytes, max 1073741824); export it to a file instead")
          .what());
  EXPECT_EQ(refusal({{path, 10}}, [](const auto&, const auto&) { return Bytes{}; }),
            AppError::validation("the export manifest is empty").what());
  EXPECT_EQ(refusal({{path, 10}},
                    [](const auto&, const auto&) { return Bytes(kMaxExportManifest + 1, ' '); }),
            AppError::validation("the export manifest is too large (8388609 bytes)").what());
  EXPECT_EQ(
      refusal({{path, 10}}, [](const auto&, const auto&) { return Bytes(kMaxExportManifest, ' '); })
          .substr(0, 5),
      "built");
}

}  // namespace
}  // namespace keldrin::storage
