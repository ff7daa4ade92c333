#include "keldrin/core/storage/data_folder_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

TEST(DataFolderGuard, ChosenPathsInsideTheDataFolderAreRefused) {
  testing::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path outside = root.path() / "exports";
  fs::create_directories(data / "patients");
  fs::create_directories(outside);
  fs::create_symlink(data / "patients", outside / "link-into-data");
  fs::create_symlink(outside, data / "link-out");

  const std::string inside = "ValidationError: " + std::string(kInsideDataFolderMessage);
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {data, inside},
      {data / "patients", inside},
      {data / "not-yet" / "file.jpg", inside},
      {outside / ".." / "data" / "x", inside},
      {outside / "link-into-data" / "x.jpg", inside},
      {outside / "missing" / ".." / ".." / "data" / "y", inside},
      {outside / "file.jpg", "ok"},
      {outside / "not-yet" / "deeper", "ok"},
      {root.path() / "data-other" / "x", "ok"},  // a sibling sharing the name's start
      {data / "link-out" / "file.jpg", "ok"},    // the link leads out of the folder
  };
  for (const auto& c : cases) {
    const fs::path chosen = c.first;
    EXPECT_EQ(outcome([&] { ensure_outside_data_folder(data, chosen); }), c.second) << chosen;
  }
  // With a trailing separator on the data folder the answer is the same.
  EXPECT_EQ(outcome([&] { ensure_outside_data_folder(data / "", data / "x"); }), inside);
  // A data folder that cannot be resolved stops everything.
  EXPECT_EQ(outcome([&] {
              ensure_outside_data_folder(root.path() / "gone", outside);
            }).rfind("IoError: could not verify the data folder location (", 0),
            0u);
}

}  // namespace
}  // namespace keldrin::storage
