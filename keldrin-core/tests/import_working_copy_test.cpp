#include "keldrin/core/import/working_copy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class WorkingCopy : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path originals_ = data_ / "patients" / "p1" / "originals";
  storage::FileKeySet keys_;
  void SetUp() override {
    fs::create_directories(originals_);
    std::array<std::uint8_t, 32> raw{};
    util::fill_random(raw);
    keys_.current = db::Key32(raw);
  }
};

TEST_F(WorkingCopy, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
  for (const std::string name : {"a/b.jpg", "c:d.jpg", "..", "...", "CON.jpg", "", "x\\y"}) {
    EXPECT_EQ(outcome([&] { copy_to_open_tmp(data_, name, Bytes{1}); }),
              "ValidationError: invalid stored filename for external open")
        << name;
    EXPECT_EQ(
        outcome([&] { stage_stored_file_for_program(data_, name, originals_ / "x", &keys_); }),
        "ValidationError: invalid stored filename for external open")
        << name;
  }
  EXPECT_FALSE(fs::exists(open_temp_dir(data_)));
}

TEST_F(WorkingCopy, StagingDecryptsAndASecondStagingOverwrites) {
  const Bytes plain = util::random_bytes(3 * 1024 * 1024 + 11);
  std::size_t position = 0;
  storage::encrypt_and_commit_bytes(originals_ / "v.mp4", plain, position, keys_, 1'048'576);
  const StagedCopy first =
      stage_stored_file_for_program(data_, "v.mp4", originals_ / "v.mp4", &keys_);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.path, open_temp_dir(data_) / "v.mp4");
  EXPECT_TRUE(read_file(first.path) == plain);
  const StagedCopy second =
      stage_stored_file_for_program(data_, "v.mp4", originals_ / "v.mp4", &keys_);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(names_in(open_temp_dir(data_)), std::vector<std::string>{"v.mp4"});
  temp_file_guard_drop(second);  // not created by that call: stays
  EXPECT_TRUE(fs::exists(second.path));
}

TEST_F(WorkingCopy, FailedDecryptionLeavesNoFile) {
  storage::write_stored_file_bytes(originals_ / "a.pdf", Bytes{1, 2, 3}, &keys_);
  storage::FileKeySet other = keys_;
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  other.current = db::Key32(raw);
  EXPECT_EQ(
      outcome([&] { stage_stored_file_for_program(data_, "a.pdf", originals_ / "a.pdf", &other); }),
      "CryptoError: Decryption failed -- wrong key or corrupted data");
  EXPECT_TRUE(names_in(open_temp_dir(data_)).empty());
}

TEST_F(WorkingCopy, GuardDropRemovesOnlyAnUnchangedCopyItCreated) {
  const StagedCopy copy = copy_to_open_tmp(data_, "n.txt", Bytes{'a'});
  ASSERT_TRUE(copy.created);
  EXPECT_EQ(read_file(copy.path), Bytes{'a'});
  temp_file_guard_drop(copy);
  EXPECT_FALSE(fs::exists(copy.path));

  const StagedCopy edited = copy_to_open_tmp(data_, "e.txt", Bytes{'b'});
  fs::last_write_time(edited.path,
                      *edited.modified + std::chrono::seconds(5));  // the program saved it
  temp_file_guard_drop(edited);
  EXPECT_TRUE(fs::exists(edited.path));

  const StagedCopy again = copy_to_open_tmp(data_, "e.txt", Bytes{'c', 'd'});
  EXPECT_FALSE(again.created);
  EXPECT_EQ(read_file(again.path), (Bytes{'c', 'd'}));
}

TEST_F(WorkingCopy, SweepEmptiesTheFolderOrReportsTheFirstFailure) {
  sweep_stale_work_folder(data_);  // missing folder: nothing to do
  copy_to_open_tmp(data_, "a.txt", Bytes{'a'});
  copy_to_open_tmp(data_, "b.txt", Bytes{'b'});
  const fs::path pull = create_transient_pull_dir(data_);
  EXPECT_EQ(pull.filename().string().size(), 5u + 16u);
  std::ofstream(pull / "x.dcm") << "x";
  {
    platform::ScopedFsFaults locked(platform::FsOp::Remove, 1);
    EXPECT_EQ(outcome([&] { sweep_stale_work_folder(data_); }).substr(0, 8), "IoError:");
  }
  EXPECT_EQ(names_in(open_temp_dir(data_)).size(), 1u)
      << "the others went; the locked one and the folder stay";
  sweep_stale_work_folder(data_);
  EXPECT_FALSE(fs::exists(open_temp_dir(data_)));

  const fs::path gone = create_transient_pull_dir(data_);
  remove_transient_dir(gone);
  remove_transient_dir(gone);  // missing is fine
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(WorkingCopy, PurgeRemovesOnlyCopiesOlderThanTheMaximumAge) {
  const fs::path open_tmp = data_ / ".open-tmp";
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    std::chrono::minutes age;  // negative: a time in the future
    bool folder;
    bool kept;
  };
  const std::vector<Entry> entries = {
      {"young.jpg", std::chrono::minutes(10), false, true},
      {"old.jpg", std::chrono::minutes(120), false, false},
      {"old-folder", std::chrono::minutes(120), true, false},
      {"future.pdf", std::chrono::minutes(-60), false, true},
  };
  for (const Entry& entry : entries) {
    const fs::path path = open_tmp / entry.name;
    if (entry.folder) {
      fs::create_directories(path / "inner");
      std::ofstream(path / "inner" / "x.bin") << "x";
    } else {
      fs::create_directories(open_tmp);
      std::ofstream(path) << "plain";
    }
    fs::last_write_time(path, now - entry.age);
  }
  purge_open_temp_copies(data_, std::chrono::seconds(1800));
  EXPECT_EQ(names_in(open_tmp), (std::vector<std::string>{"future.pdf", "young.jpg"}));

  // Once nothing is left the folder goes too; a missing folder is no error.
  purge_open_temp_copies(data_, std::chrono::seconds(0));
  EXPECT_TRUE(fs::exists(open_tmp));  // the future-dated copy stays
  fs::remove(open_tmp / "future.pdf");
  purge_open_temp_copies(data_, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(open_tmp));
  EXPECT_NO_THROW(purge_open_temp_copies(data_, std::chrono::seconds(0)));
}

}  // namespace
}  // namespace keldrin::import
