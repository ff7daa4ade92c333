#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "transfer_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

using testing::outcome;
using namespace transfertest;

std::string digest_of(const std::string& bytes) { return util::sha256_hex(bytes); }

class TransferContainer : public ::testing::Test {
 protected:
  testing::TempDir dir_{"transfer-container"};

  fs::path put(const std::string& name, const std::string& bytes) {
    write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }
};

TEST_F(TransferContainer, OpensAWrittenPatientFileAndReachesEveryBlock) {
  records::Manifest manifest = minimal_manifest();
  manifest.documents = {document("d1", "png", 0, 2), document("d2", "stl", 1)};
  const std::vector<std::string> blocks = {"\x89PNG original", "", "thumb"};
  const fs::path path = write_patient_file(dir_.path(), "jane.kdx", manifest, blocks);

  OpenedPatientFile opened = open_patient_file(path);
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(opened.payload_digest, digest_of(bytes.substr(opened.container.payload_offset)));
  EXPECT_EQ(opened.payload_digest, opened.manifest.payload_sha256);
  EXPECT_EQ(opened.container.payload_offset + opened.container.payload_length, bytes.size());
  ASSERT_EQ(opened.container.block_count(), 3u);
  EXPECT_EQ(opened.manifest.documents.at(0).original_blob.sha256, digest_of(blocks[0]));

  // Blocks are read out of order: each operation positions the file itself.
  for (std::uint32_t n : {2u, 0u, 1u, 0u}) {
    const std::vector<std::uint8_t> read =
        read_block_into_memory(opened.container, n, kInMemoryBlockLimit);
    EXPECT_EQ(std::string(read.begin(), read.end()), blocks[n]) << n;
    EXPECT_EQ(digest_block(opened.container, n), digest_of(blocks[n])) << n;
    BlockReader reader(opened.container, n);
    std::string streamed(blocks[n].size() + 8, '\0');
    const std::size_t got = storage::read_full(
        reader, std::span(reinterpret_cast<std::uint8_t*>(streamed.data()), streamed.size()));
    EXPECT_EQ(streamed.substr(0, got), blocks[n]) << n;
  }
  EXPECT_EQ(outcome([&] { seek_to_block(opened.container, 3); }),
            "ValidationError: the file references a missing data block (#3)");
  EXPECT_EQ(outcome([&] { digest_block(opened.container, 3); }),
            "ValidationError: the file references a missing data block (#3)");
}

TEST_F(TransferContainer, AFileWithoutBlocksHasTheFourZeroBytesAsPayload) {
  const fs::path path = write_patient_file(dir_.path(), "empty.kdx", minimal_manifest(), {});
  ContainerIndex index = open_patient_export_file(path);
  EXPECT_EQ(index.payload_length, 4u);
  EXPECT_EQ(compute_payload_digest(index), digest_of(std::string(4, '\0')));
}

TEST_F(TransferContainer, InMemoryReadsStopAtTheCallersLimit) {
  const fs::path path = put("f.kdx", container_bytes("KDPX", 1, "{}", {"0123456789"}));
  ContainerIndex index = open_patient_export_file(path);
  EXPECT_EQ(read_block_into_memory(index, 0, 10).size(), 10u);
  EXPECT_EQ(outcome([&] { read_block_into_memory(index, 0, 9); }),
            "ValidationError: a file inside the bundle is too large to process in memory");
}

TEST_F(TransferContainer, RefusesMalformedContainersWithTheFirstFault) {
  const std::string ok_manifest = "{}";
  std::string trailing = container_bytes("KDPX", 1, ok_manifest, {"ab"}) + "x";
  std::string long_block = container_bytes("KDPX", 1, ok_manifest, {"ab"});
  long_block[10 + 2 + 4] = 3;  // the block claims 3 bytes, 2 follow
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string header =
      std::string("ValidationError: ") + std::string(kPatientFileHeaderMissing);
  const std::vector<Case> cases = {
      {"nine bytes", std::string("KDPX\x01\x00\x02\x00\x00", 9), header},
      {"a delta where a patient file is expected", container_bytes("KDDX", 1, ok_manifest, {}),
       header},
      {"another container version", container_bytes("KDPX", 2, ok_manifest, {}), header},
      {"empty manifest", container_bytes("KDPX", 1, "", {}),
       "ValidationError: manifest length 0 is out of range"},
      {"manifest over 8 MiB",
       std::string("KDPX\x01\x00", 6) + u32_le(8'388'609) + std::string(20, ' '),
       "ValidationError: manifest length 8388609 is out of range"},
      {"block count over 100,000",
       std::string("KDPX\x01\x00", 6) + u32_le(2) + "{}" + u32_le(100'001),
       "ValidationError: blob count 100001 is out of range"},
      {"trailing byte", trailing,
       "ValidationError: the file has unexpected trailing data after its last file"},
      {"block longer than the file", long_block, "ValidationError: the file is truncated mid-blob"},
  };
  for (const Case& c : cases) {
    const fs::path path = put("case.kdx", c.bytes);
    EXPECT_EQ(outcome([&] { open_patient_export_file(path); }), c.expected) << c.name;
  }
  // 100,000 blocks is the limit, not beyond it.
  std::string many = std::string("KDPX\x01\x00", 6) + u32_le(2) + "{}" + u32_le(100'000);
  for (int i = 0; i < 100'000; ++i) many += u32_le(0);
  EXPECT_EQ(open_patient_export_file(put("many.kdx", many)).block_count(), 100'000u);
}

TEST_F(TransferContainer, EveryTruncationIsRefusedByWhereItCuts) {
  const std::string manifest = R"({"a":1})";
  const std::string whole = container_bytes("KDPX", 1, manifest, {"abc", "", "de"});
  const std::size_t m = manifest.size();
  // Offsets: header 0-9, manifest, count at 10+m, block headers at 14+m, 21+m, 25+m.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    std::string expected;
    if (cut < 10) {
      expected = std::string(kPatientFileHeaderMissing);
    } else if (cut < 14 + m) {
      expected = "the file is truncated after its manifest";
    } else if (cut < 18 + m || (cut >= 21 + m && cut < 25 + m) || (cut >= 25 + m && cut < 29 + m)) {
      expected = "the file is truncated mid-blob-header";
    } else {
      expected = "the file is truncated mid-blob";
    }
    const fs::path path = put("cut.kdx", whole.substr(0, cut));
    EXPECT_EQ(outcome([&] { open_patient_export_file(path); }), "ValidationError: " + expected)
        << "cut at " << cut;
  }
  EXPECT_EQ(open_patient_export_file(put("whole.kdx", whole)).block_count(), 3u);
}

TEST_F(TransferContainer, AFileThatShrinksAfterOpeningFailsItsDigests) {
  const fs::path path = write_patient_file(dir_.path(), "shrinks.kdx", minimal_manifest(),
                                           {std::string(5000, 'x'), "tail"});
  ContainerIndex index = open_patient_export_file(path);
  fs::resize_file(path, fs::file_size(path) - 100);
  EXPECT_EQ(outcome([&] { compute_payload_digest(index); }),
            "ValidationError: the file is truncated mid-blob");
  EXPECT_EQ(outcome([&] { digest_block(index, 1); }),
            "ValidationError: the file is truncated mid-blob");
  EXPECT_EQ(outcome([&] { read_block_into_memory(index, 0, kInMemoryBlockLimit); }),
            "ValidationError: the file is truncated mid-blob");
}

TEST_F(TransferContainer, PathsThatAreNoPatientFileAreRefusedWithoutWaiting) {
  EXPECT_EQ(outcome([&] {
              open_patient_export_file(dir_ / "absent.kdx");
            }).rfind("IoError: open export file: ", 0),
            0u);
  const std::string header =
      std::string("ValidationError: ") + std::string(kPatientFileHeaderMissing);
  const fs::path pipe = dir_ / "pipe.kdx";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(outcome([&] { open_patient_export_file(pipe); }), header);
  EXPECT_EQ(outcome([&] { open_patient_export_file(dir_.path()); }), header);
}

TEST_F(TransferContainer, ManifestReadingAnswersOneSentenceForEveryFault) {
  const std::string good = json::to_json_text(minimal_manifest());
  const auto bytes = [](const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  EXPECT_EQ(import_manifest_invalid(bytes(" \n" + good + "\t\r\n")).patient.last_name, "Doe");
  const std::string invalid = "ValidationError: The import manifest is invalid";
  const std::vector<std::string> refused = {
      good.substr(0, good.size() - 1) + R"(,"tags":[]})",  // tags twice
      good + "x",
      good + good,
      R"({"formatVersion":2})",
      "",
      std::string("\xff\xfe"),
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(outcome([&] { import_manifest_invalid(bytes(text)); }), invalid) << text;
  }
  // The file's own bytes never reach the message.
  const fs::path path =
      put("bad.kdx", container_bytes("KDPX", 1, R"({"formatVersion":"secret"})", {}));
  EXPECT_EQ(outcome([&] { open_patient_file(path); }), invalid);
}

TEST_F(TransferContainer, DeltaFilesOpenOnlyAsDeltas) {
  const fs::path delta = put("d.kddx", container_bytes("KDDX", 1, "{}", {}));
  EXPECT_EQ(open_delta_export_file(delta).block_count(), 0u);
  EXPECT_EQ(
      outcome([&] { open_delta_export_file(put("p.kdx", container_bytes("KDPX", 1, "{}", {}))); }),
      std::string("ValidationError: ") + std::string(kDeltaFileHeaderMissing));
}

}  // namespace
}  // namespace keldrin::transfer
