#include "keldrin/core/storage/backup_verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

void write_file(const fs::path& p, std::string_view content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

// Sets the modification time of `p` itself (a link is not followed) to `seconds` since 1970.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// Captures what the backup verification logger writes while it lives.
class CapturedLog {
 public:
  CapturedLog()
      : logger_(util::get_logger("keldrin_core::storage::backup_verify")),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    logger_->sinks().push_back(sink_);
  }
  ~CapturedLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) {
      if (msg.level == spdlog::level::warn)
        out.emplace_back(msg.payload.begin(), msg.payload.end());
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(BackupVerify, FindingsOfOneKindStopBeingListedAfterFifty) {
  struct Case {
    int added;
    std::size_t listed;  // entries in the list, the notice included
  };
  const Case cases[] = {{1, 1}, {49, 49}, {50, 50}, {51, 51}, {52, 51}, {500, 51}};
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    std::vector<std::string> list;
    for (int i = 1; i <= c.added; ++i) {
      bounded_warning_list(count, list, "sentence " + std::to_string(i));
    }
    EXPECT_EQ(count, static_cast<std::uint64_t>(c.added));
    ASSERT_EQ(list.size(), c.listed) << c.added;
    EXPECT_EQ(list[std::min<std::size_t>(list.size(), 50) - 1],
              "sentence " + std::to_string(std::min(c.added, 50)));
    if (c.added > 50) {
      EXPECT_EQ(list[50], "further records with the same kind of problem are counted, not listed");
    }
  }

  // Counts are per kind: a second kind sharing the list is still listed.
  std::uint64_t missing = 0;
  std::uint64_t empty = 0;
  std::vector<std::string> problems;
  for (int i = 0; i < 60; ++i) bounded_warning_list(missing, problems, "missing");
  bounded_warning_list(empty, problems, "empty");
  EXPECT_EQ(problems.size(), 52u);
  EXPECT_EQ(problems.back(), "empty");
}

TEST(BackupVerify, PlainFileNames) {
  struct Case {
    std::string_view name;
    bool plain;
  };
  const Case cases[] = {
      {"", false},        {".", false},
      {"..", false},      {"a/b", false},
      {"/", false},       {"a\\b", false},
      {"C:x", false},     {"x:", false},
      {"../x", false},    {"...", true},
      {".hidden", true},  {"a..b", true},
      {"scan.jpg", true}, {"r\xc3\xb6ntgen.png", true},
      {" ", true},        {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_file_name(c.name), c.plain) << "[" << c.name << "]";
  }
}

TEST(BackupVerify, NotCheckedReportStartsEmptyAndFinishReportDecidesOk) {
  const auto before = std::chrono::floor<std::chrono::milliseconds>(system_clock::now());
  auto report = not_checked_report("backup");
  const auto after = system_clock::now();
  EXPECT_EQ(report.subject, "backup");
  auto stamp = util::parse_utc_millis(report.checked_at);
  ASSERT_TRUE(stamp) << report.checked_at;
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
  const std::string expected_tail =
      R"(","durationMs":0,"entries":0,"schemaVersion":0,"restorableByThisVersion":true,)"
      R"("integrityOk":false,"foreignKeyViolations":0,"rowCounts":{},"documentsChecked":0,)"
      R"("missingFiles":0,"emptyFiles":0,"missingThumbnails":0,"libraryDocumentsChecked":0,)"
      R"("auditChain":"not_checked","auditRowsVerified":0,"problems":[],"warnings":[]})";
  EXPECT_EQ(json::to_json_text(report),
            R"({"ok":false,"subject":"backup","checkedAt":")" + report.checked_at + expected_tail);

  struct Case {
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    bool ok;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{}, {"one warning"}, true},
      {{"one problem"}, {}, false},
      {{"p"}, {"w"}, false},
  };
  for (const auto& c : cases) {
    auto r = not_checked_report("restore");
    r.problems = c.problems;
    r.warnings = c.warnings;
    r.ok = !c.ok;  // finish_report must set it either way
    auto finished = finish_report(r, std::chrono::steady_clock::now());
    EXPECT_EQ(finished.ok, c.ok) << c.problems.size() << "/" << c.warnings.size();
  }

  // The duration counts whole milliseconds since the start instant that was passed in.
  auto finished = finish_report(not_checked_report("backup"),
                                std::chrono::steady_clock::now() - std::chrono::milliseconds(1500));
  EXPECT_GE(finished.duration_ms, 1500u);
  EXPECT_LT(finished.duration_ms, 60'000u);
}

TEST(BackupVerify, ScratchCleanupRemovesTheTreeWithoutFollowingLinks) {
  testing::TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt");
  const fs::path scratch = tmp / "backups" / "__kdbk_verify_0123456789abcdef";
  fs::create_directories(scratch / "files" / "ab");
  write_file(scratch / "keldrin.db");
  write_file(scratch / "files" / "ab" / "doc.bin");
  fs::create_directory_symlink(outside, scratch / "files" / "link");
  fs::create_symlink(outside / "keep.txt", scratch / "file-link");

  CapturedLog log;
  backup_scratch_cleanup(scratch);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(tmp / "backups"));
  EXPECT_TRUE(log.warnings().empty());
}

TEST(BackupVerify, ScratchCleanupRetriesFiveTimesThenWarnsAndKeepsTheFolder) {
  struct Case {
    int faults;
    bool removed;
    int pauses;       // of 100 ms each
    int faults_left;  // a sixth attempt would have used one
    std::size_t warnings;
  };
  const Case cases[] = {
      {0, true, 0, 0, 0},  {3, true, 3, 0, 0},  {4, true, 4, 0, 0},
      {5, false, 4, 0, 1}, {6, false, 4, 1, 1},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch / "sub");
    write_file(scratch / "sub" / "f");

    CapturedLog log;
    platform::ScopedFsFaults faults(platform::FsOp::Remove, c.faults);
    const auto start = std::chrono::steady_clock::now();
    backup_scratch_cleanup(scratch);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(fs::exists(scratch), !c.removed) << c.faults;
    EXPECT_EQ(platform::pending_fs_faults(platform::FsOp::Remove), c.faults_left) << c.faults;
    EXPECT_GE(elapsed, c.pauses * std::chrono::milliseconds(100)) << c.faults;
    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), c.warnings) << c.faults;
    if (c.warnings > 0) {
      EXPECT_EQ(warnings[0],
                "backup verification: the decrypted scratch folder could not be removed yet; "
                "the next start removes it");
    }
  }
}

TEST(BackupVerify, ScratchFolderAlreadyGoneIsLeftAloneAtOnce) {
  testing::TempDir tmp;
  CapturedLog log;
  // Pending faults would make every attempt fail: none may be used up, so no attempt and no
  // pause happened.
  platform::ScopedFsFaults faults(platform::FsOp::Remove, 5);
  backup_scratch_cleanup(tmp / "never-created");
  backup_scratch_cleanup(tmp / "missing-parent" / "scratch");
  EXPECT_EQ(platform::pending_fs_faults(platform::FsOp::Remove), 5);
  EXPECT_TRUE(log.warnings().empty());
}

TEST(BackupVerify, PoolTimeoutIsRecognisedByItsDetailNeverItsText) {
  struct Case {
    AppError error;
    bool timeout;
  };
  const std::string text(db::kPoolTimeoutText);
  const Case cases[] = {
      {db::pool_timeout_error(), true},
      {AppError::database("pool timed out while waiting for an open connection"), false},
      {AppError::io(text).with_details_of(db::pool_timeout_error()), false},
      {db::pool_closed_error(), false},
      {AppError::database(text + " "), false},
      {AppError::database("Migration error: " + text), false},
      {AppError::database("Pool timed out while waiting for an open connection"), false},
      {AppError::io(text), false},
      {AppError::outcome_unknown(text), false},
      {AppError::database("error returned from database: (code: 5) database is locked"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pool_timeout(c.error), c.timeout) << c.error.text();
}

TEST(BackupVerify, NewestModificationTimeWalksTheTreeButNotLinks) {
  testing::TempDir tmp;
  const fs::path root = tmp / "backups";
  fs::create_directories(root / "a" / "b");
  write_file(root / "top.txt");
  write_file(root / "a" / "b" / "deep.bin");
  const std::int64_t old_time = 1'600'000'000;
  const std::int64_t deep_time = old_time + 100;
  const std::int64_t newer_time = old_time + 10'000;
  // A newer folder outside the tree, reachable only through links.
  fs::create_directories(tmp / "elsewhere");
  write_file(tmp / "elsewhere" / "new.bin");
  set_mtime(tmp / "elsewhere" / "new.bin", newer_time);
  set_mtime(tmp / "elsewhere", newer_time);

  auto settle = [&] {
    for (const auto& p : {root / "top.txt", root / "a" / "b", root / "a", root}) {
      set_mtime(p, old_time);
    }
  };
  set_mtime(root / "a" / "b" / "deep.bin", deep_time);
  settle();
  EXPECT_EQ(newest_modification_time(root), at(deep_time));

  fs::create_directory_symlink(tmp / "elsewhere", root / "a" / "link-to-newer");
  fs::create_symlink(tmp / "elsewhere" / "new.bin", root / "file-link");
  set_mtime(root / "a" / "link-to-newer", old_time);
  set_mtime(root / "file-link", old_time);
  settle();
  EXPECT_EQ(newest_modification_time(root), at(deep_time));

  // A link's own time does count.
  set_mtime(root / "file-link", deep_time + 1);
  EXPECT_EQ(newest_modification_time(root), at(deep_time + 1));

  // The folder's own time counts, and an empty folder has just that.
  set_mtime(root, newer_time + 5);
  EXPECT_EQ(newest_modification_time(root), at(newer_time + 5));
  fs::create_directories(tmp / "empty");
  set_mtime(tmp / "empty", old_time);
  EXPECT_EQ(newest_modification_time(tmp / "empty"), at(old_time));

  EXPECT_EQ(newest_modification_time(tmp / "missing"), std::nullopt);
}

TEST(BackupVerify, MirrorStatusWordsReadBackExactly) {
  const std::string_view words[] = {"unreachable",   "write_failed",   "verify_failed",
                                    "inbox_overlap", "invalid_folder", "source_unreadable",
                                    "unknown"};
  for (auto word : words) EXPECT_EQ(mirror_status_from_text(word), word);
  const std::string_view others[] = {
      "Unreachable", "WRITE_FAILED", "unreachable ", " unreachable", "write-failed", "", "verify"};
  for (auto text : others) EXPECT_EQ(mirror_status_from_text(text), "unknown") << text;
}

TEST(BackupVerify, BackupsFolderIsJoinedToTheDataFolder) {
  EXPECT_EQ(backups_dir_name("/srv/Keldrin_Data"), fs::path("/srv/Keldrin_Data/backups"));
  EXPECT_EQ(backups_dir_name("rel"), fs::path("rel") / "backups");
}

}  // namespace
}  // namespace keldrin::storage
