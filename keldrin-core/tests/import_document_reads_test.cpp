#include "keldrin/core/import/document_reads.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/random.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::outcome;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DocumentReads : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path originals_ = dir_.path() / "patients" / "p1" / "originals";
  fs::path exports_ = dir_.path() / "exports";
  storage::FileKeySet keys_;
  Bytes plain_ = util::random_bytes(300'000);
  fs::path stored_ = originals_ / "scan.tif";
  void SetUp() override {
    fs::create_directories(originals_);
    fs::create_directories(exports_);
    std::array<std::uint8_t, 32> raw{};
    util::fill_random(raw);
    keys_.current = db::Key32(raw);
    std::size_t position = 0;
    storage::encrypt_and_commit_bytes(stored_, plain_, position, keys_, 65'536);
  }
};

TEST_F(DocumentReads, RangesWithinAndOutsideTheFile) {
  struct Case {
    std::uint64_t first;
    std::uint64_t last;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {0, 0, "ok"},
      {70'000, 140'000, "ok"},
      {299'999, 299'999, "ok"},
      {0, 300'000, "ValidationError: the requested range is not satisfiable"},
      {10, 9, "ValidationError: the requested range is not satisfiable"},
  };
  for (const Case& c : cases) {
    RangeRead got;
    EXPECT_EQ(outcome([&] { got = read_original_range(stored_, c.first, c.last, &keys_); }),
              c.outcome)
        << c.first << "-" << c.last;
    if (c.outcome != "ok") continue;
    EXPECT_EQ(got.total_length, plain_.size());
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.last, c.last);
    EXPECT_TRUE(got.bytes == Bytes(plain_.begin() + static_cast<std::ptrdiff_t>(c.first),
                                   plain_.begin() + static_cast<std::ptrdiff_t>(c.last) + 1));
  }
}

TEST_F(DocumentReads, ExportReplacesTheDestinationWholeOrLeavesIt) {
  const fs::path destination = exports_ / "scan.tif";
  std::ofstream(destination) << "old";
  EXPECT_EQ(write_original_to_local_file(destination, stored_, &keys_), plain_.size());
  EXPECT_TRUE(read_file(destination) == plain_);

  std::ofstream(destination, std::ios::trunc) << "old";
  {
    platform::ScopedFsFaults held_open(platform::FsOp::Rename, 11);
    EXPECT_EQ(outcome([&] {
                write_original_to_local_file(destination, stored_, &keys_);
              }).rfind("IoError: could not write the file: ", 0),
              0u);
  }
  storage::FileKeySet wrong = keys_;
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  wrong.current = db::Key32(raw);
  EXPECT_EQ(outcome([&] { write_original_to_local_file(destination, stored_, &wrong); }),
            "CryptoError: Decryption failed -- wrong key or corrupted data");
  EXPECT_EQ(read_file(destination), (Bytes{'o', 'l', 'd'}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exports_))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"scan.tif"}) << "no .part file stays";
}

TEST_F(DocumentReads, VolumeSpaceOfTheDataFolder) {
  const VolumeSpace space = read_data_volume_space(dir_.path());
  EXPECT_GT(space.total, 0u);
  EXPECT_LE(space.available, space.total);
  EXPECT_EQ(outcome([&] {
              read_data_volume_space(dir_.path() / "missing");
            }).rfind("IoError: read free space on the data volume: ", 0),
            0u);
}

}  // namespace
}  // namespace keldrin::import
