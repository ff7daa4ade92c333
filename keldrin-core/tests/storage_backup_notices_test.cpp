// Notices left for the next start by a restore or a key rotation: shown once, and only
// texts from the fixed lists.

#include <gtest/gtest.h>

#include <fstream>

#include "keldrin/core/storage/backup_notices.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

constexpr std::string_view kKnownRestore =
    "A restore attempt was interrupted. Check your clinic data before deciding whether to run the "
    "restore again from "
    "your backup file.";
constexpr std::string_view kKnownRotation =
    "A pending key rotation was not applied because its staged Recovery Kit is missing or damaged. "
    "Nothing has been "
    "changed. Create a new Recovery Kit and start the key change again.";

TEST(RestoreNotices, MarkerShowsOnlyFixedTextsOnce) {
  keldrin::testing::TempDir dir;
  const fs::path marker = dir.path() / "restore_failed.marker";
  struct Case {
    std::string content;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"\n  " + std::string(kKnownRestore) + "\r\n", std::string(kKnownRestore)},
      {"anything else from a file", std::string(kGeneralRestoreNotice)},
      {" \n\t ", std::nullopt},
  };
  EXPECT_EQ(kGeneralRestoreNotice.size(), 114u);
  for (const Case& c : cases) {
    write_file(marker, c.content);
    EXPECT_EQ(take_restore_failed_marker(dir.path()), c.notice) << c.content;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(take_restore_failed_marker(dir.path()), std::nullopt);
  }
  write_file(marker, "\xff\xfe not text");
  EXPECT_EQ(take_restore_failed_marker(dir.path()), std::nullopt);
  EXPECT_TRUE(fs::exists(marker));  // unreadable as text: left for a later look

  const fs::path secondary = dir.path() / "restore_secondary_notice";
  write_file(secondary, "unchecked\n");
  EXPECT_EQ(read_restore_secondary_notice(dir.path()), RestoreSecondaryNotice::Unchecked);
  EXPECT_EQ(read_restore_secondary_notice(dir.path()), std::nullopt);
  write_file(secondary, "none");
  EXPECT_EQ(read_restore_secondary_notice(dir.path()), RestoreSecondaryNotice::None);
  write_file(secondary, "UNCHECKED");
  EXPECT_EQ(read_restore_secondary_notice(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(secondary));
}

TEST(RotationNotices, FilesAreCollectedInOrderAndDeleted) {
  keldrin::testing::TempDir dir;
  keldrin::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "runtime").string());
  fs::create_directories(dir.path() / "runtime");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  EXPECT_EQ(collect_rotation_notice(data), std::nullopt);

  write_file(data / "rotation_failed.marker", "\n  " + std::string(kKnownRotation) + "  \n");
  write_file(rotation_notice_fallback_path(data), "unknown content");
  EXPECT_EQ(collect_rotation_notice(data),
            std::string(kKnownRotation) + "\n\n" + std::string(kGeneralRotationNotice));
  EXPECT_FALSE(fs::exists(data / "rotation_failed.marker"));
  EXPECT_FALSE(fs::exists(rotation_notice_fallback_path(data)));

  // A letter in another case is not the listed text; a folder of that name is left alone.
  std::string changed(kKnownRotation);
  changed[0] = 'a';
  write_file(data / "rotation_failed.marker", changed);
  fs::create_directory(data / ".kd-rotation-quarantine");
  EXPECT_EQ(collect_rotation_notice(data), std::string(kGeneralRotationNotice));
  EXPECT_TRUE(fs::is_directory(data / ".kd-rotation-quarantine"));

  // One fallback file per folder, however the folder is written.
  EXPECT_EQ(rotation_notice_fallback_path("/Srv/Keldrin/"),
            rotation_notice_fallback_path("/srv/keldrin"));
  EXPECT_EQ(rotation_notice_fallback_path("/srv/keldrin").filename().string().size(),
            std::string("keldrin-rotation-failed-0123456789abcdef.txt").size());
}

}  // namespace
}  // namespace keldrin::storage
