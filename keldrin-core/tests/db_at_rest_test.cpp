// Companion files of a conversion: the probe, the lock between processes, the recovery of
// every interrupted state, the retrying deletes and renames, and temporary plaintext copies.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/at_rest.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace keldrin::db {
namespace {

using namespace std::chrono_literals;
using platform::FsOp;
using platform::ScopedFsFaults;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DbAtRest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"keldrin-at-rest"};
  std::filesystem::path db_ = dir_ / "keldrin.db";
  std::filesystem::path old_ = dir_ / "keldrin.db.migrating-old";
  std::filesystem::path enc_ = dir_ / "keldrin.db.enc-tmp";
};

TEST_F(DbAtRest, RecoveryResolvesEveryInterruptedState) {
  struct Case {
    const char* name;
    std::optional<std::string> live, old_copy, enc_tmp;
    int remove_faults;  // deletes that fail before touching the disk
    // Expected afterwards.
    std::optional<std::string> live_after, old_after, enc_after;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"no database yet", std::nullopt, std::nullopt, "ENC", 0, std::nullopt, std::nullopt, "ENC",
       false},
      {"stopped between the renames", std::nullopt, "PLAIN", "ENC", 0, "PLAIN", std::nullopt,
       std::nullopt, false},
      {"stopped before the swap", "LIVE", std::nullopt, "ENC", 0, "LIVE", std::nullopt,
       std::nullopt, false},
      {"nothing to do", "LIVE", std::nullopt, std::nullopt, 0, "LIVE", std::nullopt, std::nullopt,
       false},
      {"stopped after the swap", "ENCRYPTED", "PLAIN", "ENC", 0, "ENCRYPTED", std::nullopt,
       std::nullopt, false},
      {"plaintext copy held open", "ENCRYPTED", "PLAIN", std::nullopt, 10, "ENCRYPTED", "PLAIN",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {db_, old_, enc_}) std::filesystem::remove(p);
    if (c.live) write_text(db_, *c.live);
    if (c.old_copy) write_text(old_, *c.old_copy);
    if (c.enc_tmp) write_text(enc_, *c.enc_tmp);
    testing::LogCapture logs({"keldrin_core::db::at_rest"});
    {
      ScopedFsFaults faults(FsOp::Remove, c.remove_faults);
      recover_interrupted_migration(db_);
    }
    EXPECT_EQ(read_text(db_), c.live_after);
    EXPECT_EQ(read_text(old_), c.old_after);
    EXPECT_EQ(read_text(enc_), c.enc_after);
    const auto warnings = logs.matching(
        "At-rest migration plaintext-copy cleanup failed: <redacted>. Delete the "
        "`keldrin.db.migrating-old` sibling manually; it holds pre-encryption patient data in "
        "plaintext.");
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      // The copy that could not be deleted goes at the next attempt.
      recover_interrupted_migration(db_);
      EXPECT_FALSE(std::filesystem::exists(old_));
      EXPECT_EQ(read_text(db_), c.live_after);
    }
  }
}

TEST_F(DbAtRest, RestoreThatKeepsFailingLeavesTheCopyForTheNextAttempt) {
  write_text(old_, "PLAIN");
  {
    ScopedFsFaults faults(FsOp::Rename, 1000);
    try {
      recover_interrupted_migration(db_);
      FAIL();
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::IoError);
      EXPECT_EQ(error.message(),
                "Interrupted at-rest migration recovery-copy restore failed: <redacted>");
    }
  }
  EXPECT_EQ(read_text(old_), "PLAIN");
  EXPECT_FALSE(std::filesystem::exists(db_));
  recover_interrupted_migration(db_);
  EXPECT_EQ(read_text(db_), "PLAIN");
}

TEST_F(DbAtRest, ProbeTellsPlaintextFromEverythingElse) {
  std::string header("SQLite format 3\0", 16);
  struct Case {
    std::string content;
    bool plaintext;
  };
  for (const auto& c : std::vector<Case>{{header + "rest", true},
                                         {header, true},
                                         {std::string("SQLite format 3"), false},
                                         {std::string(10, 'x'), false},
                                         {std::string(), false},
                                         {std::string(4096, '\x5a'), false}}) {
    write_text(db_, c.content);
    EXPECT_EQ(plaintext_probe(db_), c.plaintext) << c.content.size();
  }
  try {
    plaintext_probe(dir_ / "missing.db");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_EQ(error.message(), "open db for header check: No such file or directory (os error 2)");
  }
}

TEST_F(DbAtRest, MigrationLockExcludesAnotherProcessUntilReleased) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = migrating_lock(db_);
    char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_FALSE(migrating_lock(db_).has_value());
  (void)::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto lock = migrating_lock(db_);
  EXPECT_TRUE(lock.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "keldrin.db.migrating-lock"));
  lock.reset();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "keldrin.db.migrating-lock"));

  try {
    migrating_lock(dir_ / "no-folder" / "keldrin.db");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "open migration lock: No such file or directory (os error 2)");
  }
}

TEST_F(DbAtRest, ExportTargetIsCreatedOnlyWhenAbsent) {
  create_export_target(enc_);
  EXPECT_EQ(read_text(enc_), "");
  write_text(enc_, "partial");
  try {
    create_export_target(enc_);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, AppError::io("Database export target creation failed: <redacted>"));
  }
  EXPECT_EQ(read_text(enc_), "partial");
  EXPECT_EQ(db_file_operation_message(DbFileOperation::LiveProbe),
            "Interrupted at-rest migration live-database probe failed: <redacted>");
  EXPECT_EQ(db_file_operation_message(DbFileOperation::PlaintextAttach),
            "Plaintext database export target attach failed: <redacted>");
  EXPECT_EQ(path_with_suffix("/a/b/keldrin.db", "-wal"),
            std::filesystem::path("/a/b/keldrin.db-wal"));
}

TEST_F(DbAtRest, DeletesAndRenamesRetryForABoundedTime) {
  // Deletes: a missing file is success; a short hold passes; a hold past 10 attempts fails.
  remove_file_with_retries(dir_ / "missing");
  struct RemoveCase {
    int faults;
    bool removed;
  };
  for (const auto& c : std::vector<RemoveCase>{{3, true}, {10, false}}) {
    write_text(db_, "x");
    ScopedFsFaults faults(FsOp::Remove, c.faults);
    bool thrown = false;
    try {
      remove_file_with_retries(db_);
    } catch (const platform::OsError& error) {
      thrown = true;
      EXPECT_EQ(error.code(), EBUSY);
    }
    EXPECT_EQ(thrown, !c.removed) << c.faults;
    EXPECT_EQ(std::filesystem::exists(db_), !c.removed) << c.faults;
  }

  // Renames: a few failures are retried; no-replace stops at once on a taken name.
  write_text(old_, "A");
  write_text(db_, "B");
  {
    ScopedFsFaults faults(FsOp::Rename, 3);
    rename_with_retries(old_, enc_);
  }
  EXPECT_EQ(read_text(enc_), "A");
  const auto start = std::chrono::steady_clock::now();
  try {
    rename_no_replace_with_retries(enc_, db_);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_TRUE(platform::is_already_exists(error));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(read_text(enc_), "A");
  EXPECT_EQ(read_text(db_), "B");
  rename_with_retries(enc_, db_);
  EXPECT_EQ(read_text(db_), "A");
  EXPECT_FALSE(std::filesystem::exists(enc_));
}

// A data folder laid out as the program lays it out: the database in "db", the snapshots of
// portable backups in "backups".
struct DataFolderLayout {
  explicit DataFolderLayout(const std::filesystem::path& root) : data(root / "data") {
    std::filesystem::create_directories(data / "db");
    std::filesystem::create_directories(data / "backups");
  }
  std::filesystem::path data;
  std::filesystem::path database = data / "db" / "keldrin.db";
  std::filesystem::path snapshot = data / "backups" / ".kdbk-export-0123456789abcdef.tmpdb";
};

TEST_F(DbAtRest, TemporaryPlaintextCopyIsDeletedNowOrAtTheNextOpen) {
  const DataFolderLayout layout(dir_.path());
  const auto database = layout.database;
  const auto copy = layout.snapshot;
  const auto list = plaintext_leftover_list(database);
  write_text(copy, "PLAIN");
  write_text(path_with_suffix(copy, "-wal"), "WAL");
  { TempDatabaseFile file(copy, list); }
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(path_with_suffix(copy, "-wal")));
  EXPECT_FALSE(std::filesystem::exists(list));

  // Held open for longer than the release waits: listed, then deleted by the next retry.
  write_text(copy, "PLAIN");
  {
    TempDatabaseFile file(copy, list);
    ScopedFsFaults faults(FsOp::Remove, 11);
    file.release();
  }
  EXPECT_TRUE(std::filesystem::exists(copy));
  ASSERT_TRUE(std::filesystem::exists(list));
  // Named relative to the data folder, so a moved data folder still finds its copies.
  EXPECT_EQ(read_text(list), "backups/.kdbk-export-0123456789abcdef.tmpdb\n");
  {
    // Still held at the first retry: it stays listed.
    ScopedFsFaults faults(FsOp::Remove, 1);
    EXPECT_EQ(retry_plaintext_leftovers(database), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(retry_plaintext_leftovers(database), 0u);
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(list));
  EXPECT_FALSE(std::filesystem::exists(path_with_suffix(list, ".taking")));

  // A disarmed guard leaves the file to its owner.
  write_text(copy, "KEEP");
  {
    TempDatabaseFile file(copy, list);
    file.disarm();
  }
  EXPECT_EQ(read_text(copy), "KEEP");
}

TEST_F(DbAtRest, LeftoverListNeverDeletesWhatTheProgramDidNotMake) {
  const DataFolderLayout layout(dir_.path());
  const auto list = plaintext_leftover_list(layout.database);
  const auto outside = dir_ / "outside.db";
  struct Entry {
    std::string line;
    std::filesystem::path file;  // what the line would name
    bool deleted;
  };
  const std::vector<Entry> entries = {
      {outside.string(), outside, false},
      {"../outside.db", outside, false},
      {"db/keldrin.db", layout.database, false},
      {"backups/../db/keldrin.db", layout.database, false},
      {"backups/.kdbk-export-0123456789ABCDEF.tmpdb",
       layout.data / "backups" / ".kdbk-export-0123456789ABCDEF.tmpdb", false},
      {"backups/.kdbk-export-0123.tmpdb", layout.data / "backups" / ".kdbk-export-0123.tmpdb",
       false},
      {(dir_ / "backups" / ".kdbk-export-fedcba9876543210.tmpdb").string(),
       dir_ / "backups" / ".kdbk-export-fedcba9876543210.tmpdb", false},
      {"backups/.kdbk-export-0123456789abcdef.tmpdb", layout.snapshot, true},
  };
  std::filesystem::create_directories(dir_ / "backups");
  std::string text;
  for (const Entry& e : entries) {
    if (!e.deleted) write_text(e.file, "PRECIOUS");
    text += e.line + "\n";
  }
  write_text(layout.snapshot, "PLAIN");
  write_text(path_with_suffix(layout.snapshot, "-wal"), "WAL");
  write_text(path_with_suffix(outside, "-wal"), "PRECIOUS");
  write_text(list, text);

  testing::LogCapture logs({"keldrin_core::db::at_rest"});
  EXPECT_EQ(retry_plaintext_leftovers(layout.database), 0u);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.line);
    EXPECT_EQ(std::filesystem::exists(e.file), !e.deleted);
    if (!e.deleted) {
      EXPECT_EQ(read_text(e.file), "PRECIOUS");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path_with_suffix(layout.snapshot, "-wal")));
  EXPECT_EQ(read_text(path_with_suffix(outside, "-wal")), "PRECIOUS");
  EXPECT_EQ(logs.matching("skipped=7").size(), 1u);
  // Skipped entries are dropped, so they are not warned about at every start.
  EXPECT_FALSE(std::filesystem::exists(list));

  // A "backups" folder that is a link to elsewhere is not followed.
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  write_text(elsewhere / layout.snapshot.filename(), "PRECIOUS");
  std::filesystem::remove_all(layout.data / "backups");
  std::filesystem::create_directory_symlink(elsewhere, layout.data / "backups");
  write_text(list, "backups/.kdbk-export-0123456789abcdef.tmpdb\n");
  EXPECT_EQ(retry_plaintext_leftovers(layout.database), 0u);
  EXPECT_EQ(read_text(elsewhere / layout.snapshot.filename()), "PRECIOUS");

  // A copy outside the data folder that cannot be deleted is logged, never listed.
  write_text(outside, "PLAIN");
  {
    TempDatabaseFile file(outside, list);
    ScopedFsFaults faults(FsOp::Remove, 11);
    file.release();
  }
  EXPECT_FALSE(std::filesystem::exists(list));
  EXPECT_EQ(logs.matching("could not be deleted nor listed").size(), 1u);
}

}  // namespace
}  // namespace keldrin::db
