// The scratch plaintext of portable backups: the sweep's age rules, the start-up sweep, the
// gate that keeps a sweep away from a run in progress, and the series read-me.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "keldrin/core/storage/backup_scratch.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {
namespace fs = std::filesystem;

void touch_aged(const fs::path& path, std::chrono::seconds age) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "plaintext";
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  const utimbuf times{when, when};
  ::utime(path.c_str(), &times);
}

void age_folder(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  const utimbuf times{when, when};
  ::utime(path.c_str(), &times);
}

TEST(BackupScratch, SweepRemovesOnlyAbandonedScratch) {
  testing::TempDir dir;
  const fs::path backups = dir.path() / "backups";
  using std::chrono::minutes;
  using std::chrono::seconds;
  touch_aged(backups / ".kdbk-export-aaaa.tmpdb", seconds(40));
  touch_aged(backups / ".kdbk-export-aaaa.tmpdb-wal", seconds(40));
  touch_aged(backups / ".kdbk-export-bbbb.tmpdb", seconds(5));
  touch_aged(backups / ".kdbk-export-cccc.tmp", minutes(60));
  touch_aged(backups / "__kdbk_extract_tmp__/keldrin.db", seconds(1));
  touch_aged(backups / "__kdbk_verify_0000000000000001/keldrin.db", minutes(29));
  touch_aged(backups / "__kdbk_verify_0000000000000002/keldrin.db", minutes(31));
  age_folder(backups / "__kdbk_verify_0000000000000002", minutes(31));
  fs::create_directories(backups / "__kdbk_verify_0000000000000003");
  age_folder(backups / "__kdbk_verify_0000000000000003", minutes(31));
  touch_aged(backups / "clinic-full-1.kdbk", minutes(600));

  sweep_backup_scratch(dir.path());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(backups))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".kdbk-export-bbbb.tmpdb", ".kdbk-export-cccc.tmp",
                                         "__kdbk_verify_0000000000000001", "clinic-full-1.kdbk"}));

  // At start-up nothing can be in progress: every scratch item goes, the backups stay.
  sweep_backup_scratch_at_startup(dir.path());
  left.clear();
  for (const auto& entry : fs::directory_iterator(backups))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".kdbk-export-cccc.tmp", "clinic-full-1.kdbk"}));
}

TEST(BackupScratch, StartupSweepWaitsForARunInProgress) {
  testing::TempDir dir;
  const fs::path scratch = dir.path() / "backups" / "__kdbk_verify_00000000000000ff" / "keldrin.db";
  touch_aged(scratch, std::chrono::seconds(0));
  std::atomic<bool> swept{false};
  std::optional<BackupGateHold> run(hold_backup_gate());
  std::thread sweeper([&] {
    sweep_backup_scratch_at_startup(dir.path());
    swept = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(swept.load());
  EXPECT_TRUE(fs::exists(scratch));  // the run still owns it
  run.reset();
  sweeper.join();
  EXPECT_TRUE(swept.load());
  EXPECT_FALSE(fs::exists(scratch.parent_path()));
}

TEST(BackupScratch, WorkerErrorsNameTheirStep) {
  EXPECT_EQ(backup_phase_error(BackupWorkerStep::PortableBackup, true).message(),
            "portable backup worker cancelled");
  EXPECT_EQ(backup_phase_error(BackupWorkerStep::PortableBackup, false).message(),
            "portable backup worker failed");
  EXPECT_EQ(backup_phase_error(BackupWorkerStep::PortableExtract, false).message(),
            "portable extract worker failed");
  EXPECT_EQ(backup_phase_error(BackupWorkerStep::PortableExtract, true).kind(), ErrorKind::IoError);
}

TEST(BackupSeriesReadme, WrittenOnceWithCrLfLinesAndNeverRewritten) {
  testing::TempDir dir;
  EXPECT_TRUE(write_backup_series_readme(dir.path()));
  const fs::path path = dir.path() / "README-Keldrin-backup.txt";
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(text.starts_with("Keldrin backup series\r\n=====================\r\n"));
  EXPECT_TRUE(text.ends_with("Restoring a .kdbk never needs it.\r\n"));
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      EXPECT_EQ(text[i - 1], '\r') << i;
    }
  }
  EXPECT_EQ(lines, 14u);
  EXPECT_NE(text.find("  clinic-full-<date>.kdbk   a complete backup of the whole clinic\r\n"),
            std::string::npos);

  std::ofstream(path, std::ios::trunc) << "edited by the user";
  EXPECT_FALSE(write_backup_series_readme(dir.path()));
  std::ifstream again(path);
  std::string kept;
  std::getline(again, kept);
  EXPECT_EQ(kept, "edited by the user");
  EXPECT_EQ(testing::outcome([&] { write_backup_series_readme(dir.path() / "missing"); }),
            "IoError: create backup series read-me: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace keldrin::storage
