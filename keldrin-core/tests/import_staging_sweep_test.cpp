#include "keldrin/core/import/staging_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StagingSweep : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path folder_ = dir_.path() / ".upload-tmp" / "jobs";
  std::chrono::system_clock::time_point now_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  void SetUp() override { fs::create_directories(folder_); }

  // A staging folder with a data file, last written `age` before now.
  void entry(const std::string& name, std::chrono::milliseconds age) {
    fs::create_directories(folder_ / name);
    std::ofstream(folder_ / name / "data") << "bytes";
    fs::last_write_time(
        folder_ / name,
        fs::file_time_type::clock::from_sys(
            now_ - std::chrono::duration_cast<std::chrono::system_clock::duration>(age)));
  }
};

TEST_F(StagingSweep, RemovesStaleUnreferencedFoldersOnly) {
  entry("young", 599'500ms);
  entry("stale", 600s);
  entry("ancient", 48h);
  entry("kept-live", 48h);
  entry("future", -10min);
  entry("Kept-Live", 48h);  // the keep set compares exactly
  std::ofstream(folder_ / "stray.txt") << "x";
  fs::last_write_time(folder_ / "stray.txt", fs::file_time_type::clock::from_sys(now_ - 48h));
  fs::create_directory_symlink(folder_ / "kept-live", folder_ / "link");
  fs::last_write_time(folder_ / "kept-live", fs::file_time_type::clock::from_sys(now_ - 48h));

  EXPECT_EQ(sweep_stale_staging({folder_, {"kept-live"}, now_, false}), 3u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"future", "kept-live", "link", "stray.txt", "young"}));
  EXPECT_TRUE(fs::exists(folder_ / "kept-live" / "data"));
}

TEST_F(StagingSweep, SkipOrMissingFolderRemovesNothing) {
  entry("ancient", 48h);
  EXPECT_EQ(sweep_stale_staging({folder_, {}, now_, true}), 0u);
  EXPECT_TRUE(fs::exists(folder_ / "ancient" / "data"));
  EXPECT_EQ(sweep_stale_staging({dir_.path() / "missing", {}, now_, false}), 0u);
  EXPECT_EQ(sweep_stale_staging({folder_, {}, now_, false}), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "ancient"));
}

}  // namespace
}  // namespace keldrin::import
