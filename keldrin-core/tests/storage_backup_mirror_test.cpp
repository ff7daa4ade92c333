// The mirror folder's path checks: folders compared by whole components.

#include "keldrin/core/storage/backup_mirror.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(BackupMirrorPaths, ComponentsOfANormalisedPath) {
  struct Case {
    std::string path;
    Strings components;
  };
  const std::vector<Case> cases = {
      {"/srv/backup", {"/", "srv", "backup"}},
      {"/srv/backup/", {"/", "srv", "backup"}},  // the empty name after the separator is dropped
      {"/", {"/"}},
      {"", {}},
      {"relative/./x/..", {"relative", ".", "x", ".."}},
      {"/m\xC3\xBCller/\xFF", {"/", "m\xC3\xBCller", "\xFF"}},  // bytes kept as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_key_components(fs::path(c.path)), c.components) << c.path;
  }
}

TEST(BackupMirrorPaths, FoldersOverlapOnlyByWholeComponents) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {"/srv/backup", "/srv/backup", true},
      {"/srv/backup/", "/srv/backup", true},
      {"/srv/backup", "/srv/backup/", true},
      {"/srv/backup/mirror", "/srv/backup", true},
      {"/srv", "/srv/backup/mirror", true},
      {"/srv/backup/../mirror", "/srv/mirror", true},
      {"/srv/./backup", "/srv/backup/x", true},
      {"/srv/backup2", "/srv/backup", false},  // a longer name is another folder
      {"/srv/backup", "/mnt/backup", false},
      {"/srv/\xFF", "/srv/\xFE", false},  // names that are not UTF-8 stay apart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
  }
}

TEST(BackupMirrorPaths, MirrorFolderChecksRefuseOverlapsWithTheirMessages) {
  const fs::path data = "/srv/keldrin";
  const fs::path backups = "/mnt/backups";
  struct Case {
    fs::path mirror;
    std::string outcome;
  };
  const std::string separate =
      "ValidationError: The mirror folder must be separate from the backup folder: not the same "
      "folder, not inside it, and not a folder that contains it. Choose a folder on another disk "
      "or another computer.";
  const std::vector<Case> cases = {
      {"/nas/mirror", "ok"},
      {"/nas/keldrin", "ok"},
      {"/srv/keldrin/mirror",
       "ValidationError: The mirror folder must be outside the clinic "
       "data folder."},
      {"/srv/keldrin/",
       "ValidationError: The mirror folder must be outside the clinic data "
       "folder."},
      {"/mnt/backups/", separate},
      {"/mnt", separate},
      {"/mnt/backups/sub/..", separate},
      {"mirror",
       "ValidationError: The mirror folder must be a full path (for example "
       "\\\\server\\share\\Keldrin)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::outcome([&] { check_mirror_folder(data, backups, c.mirror); }), c.outcome)
        << c.mirror;
  }
}

}  // namespace
}  // namespace keldrin::storage
