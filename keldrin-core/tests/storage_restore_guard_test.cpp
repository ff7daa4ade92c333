// The start-up guard against an unfinished or waiting restore, on real data folders.

#include "keldrin/core/storage/restore_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string guard_outcome(const fs::path& data) {
  return keldrin::testing::outcome([&] {
    ensure_no_unfinished_restore(data);
    check_pending_restore(data);
  });
}

TEST(RestoreGuard, RefusalsTable) {
  const std::string unfinished = "IoError: " + std::string(kUnfinishedRestoreText);
  const std::string waiting = "IoError: " + std::string(kWaitingRestoreText);
  const std::string unreadable = "IoError: " + std::string(kUnreadableRestoreMarkerText);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string expected;
  };
  const auto staged = [](const fs::path& d) {
    return d / "backups" / std::string(kPendingRestoreFolder);
  };
  const auto stage_db = [&](const fs::path& d) { put(staged(d) / "keldrin.db", "db"); };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, "ok"},
      {"empty journal", [](const fs::path& d) { put(d / std::string(kRestoreJournalFile), ""); },
       "ok"},
      {"journal of one space",
       [](const fs::path& d) { put(d / std::string(kRestoreJournalFile), " "); }, unfinished},
      {"journal that is a folder",
       [](const fs::path& d) { fs::create_directories(d / std::string(kRestoreJournalFile)); },
       unfinished},
      {"journal not UTF-8",
       [](const fs::path& d) { put(d / std::string(kRestoreJournalFile), "\xff\xfe"); },
       unfinished},
      {"marker of white space only",
       [&](const fs::path& d) {
         put(d / std::string(kPendingRestoreMarkerFile), " \n\t");
         stage_db(d);
       },
       "ok"},
      {"marker without a staged database",
       [&](const fs::path& d) { put(d / std::string(kPendingRestoreMarkerFile), "2024-05-01"); },
       "ok"},
      {"marker and staged database",
       [&](const fs::path& d) {
         put(d / std::string(kPendingRestoreMarkerFile), "2024-05-01");
         stage_db(d);
       },
       waiting},
      {"already applied",
       [&](const fs::path& d) {
         put(d / std::string(kPendingRestoreMarkerFile), "2024-05-01");
         stage_db(d);
         put(staged(d) / std::string(kRestoreAppliedToken), "");
       },
       "ok"},
      {"unreadable marker with staged database",
       [&](const fs::path& d) {
         put(d / std::string(kPendingRestoreMarkerFile), "\xc3\x28 not text");
         stage_db(d);
       },
       unreadable},
      {"marker that is a folder",
       [&](const fs::path& d) {
         fs::create_directories(d / std::string(kPendingRestoreMarkerFile));
         stage_db(d);
       },
       unreadable},
      {"unreadable marker without staged database",
       [&](const fs::path& d) {
         fs::create_directories(d / std::string(kPendingRestoreMarkerFile));
       },
       "ok"},
      {"journal and pending restore",
       [&](const fs::path& d) {
         put(d / std::string(kRestoreJournalFile), "step 3");
         put(d / std::string(kPendingRestoreMarkerFile), "x");
         stage_db(d);
       },
       unfinished},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    keldrin::testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    k.setup(data);
    std::vector<fs::path> before;
    for (const auto& entry : fs::recursive_directory_iterator(data)) before.push_back(entry.path());
    EXPECT_EQ(guard_outcome(data), k.expected);
    std::vector<fs::path> after;
    for (const auto& entry : fs::recursive_directory_iterator(data)) after.push_back(entry.path());
    EXPECT_EQ(after, before);  // nothing created or removed
  }
}

TEST(RestoreGuard, UnreadableJournalIsLoggedWithItsKind) {
  keldrin::testing::TempDir dir;
  fs::create_directories(dir.path() / std::string(kRestoreJournalFile));
  keldrin::testing::LogCapture log({"keldrin_core::storage::restore_guard"});
  EXPECT_EQ(read_restore_journal(dir.path()).kind, RestoreJournalState::Kind::Unreadable);
  const auto lines =
      log.matching("restore: the restore journal could not be read; recovery remains fail-closed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].message.find("kind=EINVAL"), std::string::npos) << lines[0].message;
  EXPECT_EQ(read_pending_restore_marker(dir.path() / "absent").kind,
            PendingRestoreMarker::Kind::Absent);
  put(dir.path() / "m", "  staged-2024  \n");
  EXPECT_EQ(read_pending_restore_marker(dir.path() / "m").text, "staged-2024");
  EXPECT_EQ(pending_restore_refusal_text("something else"), kWaitingRestoreText);
  EXPECT_EQ(pending_restore_refusal_text(kUnreadableRestoreMarkerText),
            kUnreadableRestoreMarkerText);
}

}  // namespace
}  // namespace keldrin::storage
