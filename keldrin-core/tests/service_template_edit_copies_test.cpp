// The removal of Word-edit copies from the staging area and the start-up purge, over real
// folders whose times are set back by hand.

#include "keldrin/core/service/template_edit_copies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/util/sha256.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::outcome;

constexpr auto kSevenDays = std::chrono::nanoseconds(168h);
constexpr const char* kId = "5b1f7d0e-2f43-4d8e-9a57-0c6f3e1d2a90";
constexpr const char* kOtherId = "0a9e3c52-7b61-4f0d-8e2c-3d4b5a6f7e81";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

enum class Marker { none, deleted, replaced };
enum class Sync { unchanged, changed, no_record };

struct Copy {
  std::chrono::hours age;
  Marker marker = Marker::none;
  Sync sync = Sync::unchanged;
  bool lock_file = false;
  std::chrono::hours newest_child_age{-1};  // a child touched later than the folder
};

class StagingArea : public ::testing::Test {
 protected:
  fs::path session(const std::string& id) const { return root_ / ".template-edit" / id; }
  fs::path marker(const std::string& id) const { return root_ / ".template-edit-invalidated" / id; }

  void stage(const std::string& id, const Copy& copy) {
    const auto folder = session(id);
    const std::string content = "edited copy";
    write_text(folder / "Letter.docx", content);
    if (copy.sync != Sync::no_record) {
      const auto digest = util::sha256_hex(copy.sync == Sync::changed ? "older" : content);
      write_text(folder / ".synced", R"({"modifiedMs":1,"contentSha256":")" + digest + R"("})");
    }
    write_text(folder / ".base-version", "3");
    if (copy.lock_file) write_text(folder / "~$Letter.docx", "owner");
    if (copy.marker != Marker::none)
      write_text(marker(id), copy.marker == Marker::deleted ? "committed template deleted"
                                                            : "committed template replaced");
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(folder))
      fs::last_write_time(entry.path(), now - copy.age);
    if (copy.newest_child_age.count() >= 0)
      fs::last_write_time(folder / "Letter.docx", now - copy.newest_child_age);
    fs::last_write_time(folder, now - copy.age);
  }

  testing::TempDir dir_{"kd-staging"};
  const fs::path root_ = dir_.path() / "data";
};

TEST_F(StagingArea, PurgeRemovesOnlyOldCopiesThatAreSafeToRemove) {
  struct Case {
    const char* label;
    Copy copy;
    bool removed;
  };
  const std::vector<Case> cases{
      {"deleted template, 8 days, changed", {192h, Marker::deleted, Sync::changed}, true},
      {"deleted template, 6 days, changed", {144h, Marker::deleted, Sync::changed}, false},
      {"deleted template, 8 days, open in Word",
       {192h, Marker::deleted, Sync::unchanged, true},
       false},
      {"unmarked, 10 days, changed since synced", {240h, Marker::none, Sync::changed}, false},
      {"unmarked, 10 days, unchanged", {240h, Marker::none, Sync::unchanged}, true},
      {"unmarked, 10 days, never synced", {240h, Marker::none, Sync::no_record}, true},
      {"old folder with a file changed yesterday",
       {240h, Marker::none, Sync::unchanged, false, 24h},
       false},
      {"replaced, 10 days, never synced", {240h, Marker::replaced, Sync::no_record}, false},
      {"replaced, 10 days, clean", {240h, Marker::replaced, Sync::unchanged}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    stage(kId, c.copy);
    purge_abandoned_edit_copies(root_, kSevenDays);
    EXPECT_EQ(!fs::exists(session(kId)), c.removed);
    // A marker goes with its copy, and the staging root and marker folder only when empty.
    EXPECT_EQ(fs::exists(marker(kId)), !c.removed && c.copy.marker != Marker::none);
    EXPECT_EQ(fs::exists(root_ / ".template-edit"), !c.removed);
  }
}

TEST_F(StagingArea, OneKeptCopyKeepsBothFoldersAndLeftoverMarkersGoWithoutARoot) {
  stage(kId, {240h, Marker::deleted, Sync::changed});
  stage(kOtherId, {240h, Marker::none, Sync::changed});
  purge_abandoned_edit_copies(root_, kSevenDays);
  EXPECT_FALSE(fs::exists(session(kId)));
  EXPECT_FALSE(fs::exists(marker(kId)));
  EXPECT_TRUE(fs::exists(session(kOtherId)));
  EXPECT_TRUE(fs::exists(root_ / ".template-edit-invalidated"));

  fs::remove_all(root_ / ".template-edit");
  write_text(marker(kOtherId), "committed template replaced");
  purge_abandoned_edit_copies(root_, kSevenDays);
  EXPECT_FALSE(fs::exists(root_ / ".template-edit-invalidated"));
}

TEST_F(StagingArea, ALinkedStagingRootIsRefusedAndNothingIsTouched) {
  const auto elsewhere = root_ / "elsewhere";
  write_text(elsewhere / kId / "Letter.docx", "x");
  fs::create_directory_symlink(elsewhere, root_ / ".template-edit");
  EXPECT_EQ(outcome([&] { purge_abandoned_edit_copies(root_, 0ns); }),
            "IoError: the template staging root is a link, not a directory; nothing was purged");
  EXPECT_TRUE(fs::exists(elsewhere / kId / "Letter.docx"));
}

TEST_F(StagingArea, ReleaseModesDecideWhichCopiesGo) {
  struct Case {
    const char* label;
    ReleaseMode mode;
    Sync sync;
    bool stray_file;
    bool lock_file;
    ReleaseOutcome expected;
  };
  const std::vector<Case> cases{
      {"clean copy, clean mode", ReleaseMode::IfClean, Sync::unchanged, false, false,
       ReleaseOutcome::removed},
      {"changed copy, clean mode", ReleaseMode::IfClean, Sync::changed, false, false,
       ReleaseOutcome::kept},
      {"stray file, clean mode", ReleaseMode::IfClean, Sync::unchanged, true, false,
       ReleaseOutcome::kept},
      {"stray file, if-not-open", ReleaseMode::IfNotOpen, Sync::unchanged, true, false,
       ReleaseOutcome::removed},
      {"no record, unchanged-since-sync", ReleaseMode::IfUnchangedSinceSync, Sync::no_record, false,
       false, ReleaseOutcome::removed},
      {"no record, clean mode", ReleaseMode::IfClean, Sync::no_record, false, false,
       ReleaseOutcome::kept},
      {"LibreOffice lock file", ReleaseMode::IfNotOpen, Sync::unchanged, false, true,
       ReleaseOutcome::kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    stage(kId, {0h, Marker::none, c.sync});
    if (c.stray_file) write_text(session(kId) / "notes.txt", "x");
    if (c.lock_file) write_text(session(kId) / ".~lock.Letter.docx#", "owner");
    EXPECT_EQ(release_session_folder(session(kId), c.mode), c.expected);
    EXPECT_EQ(fs::exists(session(kId) / "Letter.docx"), c.expected == ReleaseOutcome::kept);
  }
}

TEST_F(StagingArea, ALinkedSessionIsRemovedAsALink) {
  const auto target = root_ / "target";
  write_text(target / "Letter.docx", "keep me");
  fs::create_directories(root_ / ".template-edit");
  fs::create_directory_symlink(target, session(kId));
  remove_session_folder_contents(session(kId));
  EXPECT_FALSE(fs::exists(fs::symlink_status(session(kId))));
  EXPECT_TRUE(fs::exists(target / "Letter.docx"));
}

}  // namespace
}  // namespace keldrin::service
