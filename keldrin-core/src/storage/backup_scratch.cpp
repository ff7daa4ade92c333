#include "keldrin/core/storage/backup_scratch.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/storage/restore_verify.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

// A snapshot this young may belong to a backup being written.
constexpr std::int64_t kSnapshotKeepSeconds = 29;
// A restore-test folder whose newest file is this young may be in use.
constexpr std::int64_t kVerifyKeepSeconds = 1799;
constexpr int kRemoveAttempts = 11;
constexpr auto kRemovePause = std::chrono::milliseconds(20);

// Ticket lock: holders are served in arrival order.
struct Gate {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
};
Gate& gate() {
  static Gate instance;
  return instance;
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

void remove_tree_quietly(const fs::path& path) {
  try {
    platform::remove_tree_no_follow(path);
  } catch (const AppError&) {
  }
}

void remove_file_with_retries(const fs::path& path) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRemovePause);
    try {
      platform::remove_file(path);
      return;
    } catch (const AppError&) {
    }
  }
}

bool is_verify_scratch_name(std::string_view name) {
  return name.size() > kVerifyScratchPrefix.size() && name.starts_with(kVerifyScratchPrefix);
}

void sweep(const fs::path& data_folder, bool everything) {
  const fs::path backups = data_folder / std::string(kBackupsDirName);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : list_names(backups)) {
    if (!is_snapshot_scratch_name(name)) continue;
    const fs::path path = backups / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
    if (!everything && age >= 0 && age <= kSnapshotKeepSeconds) continue;
    remove_file_with_retries(path);
  }
  remove_tree_quietly(backups / std::string(kExtractScratchName));
  for (const std::string& name : list_names(backups)) {
    if (!is_verify_scratch_name(name)) continue;
    const fs::path path = backups / name;
    if (!everything) {
      const auto newest = newest_modification_time(path);
      if (newest) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *newest).count();
        if (age < 0 || age <= kVerifyKeepSeconds) continue;
      }
    }
    remove_tree_quietly(path);
  }
}

constexpr char kReadmeText[] =
    "Keldrin backup series\r\n"
    "=====================\r\n"
    "This folder holds encrypted Keldrin backups that belong together:\r\n"
    "  clinic-full-<date>.kdbk   a complete backup of the whole clinic\r\n"
    "  clinic-diff-<date>.kdbk   the changes since the complete backup it names inside\r\n"
    "Keep these files together in this folder and do not rename or edit them.\r\n"
    "To restore, open Keldrin > Settings > Backup > \"Restore from an encrypted backup\"\r\n"
    "and pick the NEWEST clinic-diff file (or any file): the app finds the complete backup\r\n"
    "it needs in this folder by content and asks for the passphrase the backups were made with.\r\n"
    "Without that passphrase these files cannot be opened by anyone, Keldrin included.\r\n"
    "Keldrin never deletes anything here except through the automatic backup's own\r\n"
    "retention setting, when this is the automatic backup's folder.\r\n"
    "If a recovery-kit.kdrk file is here, it is a copy of the clinic's Recovery Kit, written by "
    "the\r\n"
    "automatic backup: keep it with the backups. Restoring a .kdbk never needs it.\r\n";

}  // namespace

BackupGateHold::BackupGateHold(BackupGateHold&& other) noexcept : held_(other.held_) {
  other.held_ = false;
}

BackupGateHold::~BackupGateHold() {
  if (!held_) return;
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    ++g.serving;
  }
  g.turn.notify_all();
}

BackupGateHold hold_backup_gate() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  const std::uint64_t ticket = g.next_ticket++;
  g.turn.wait(lock, [&] { return g.serving == ticket; });
  BackupGateHold hold;
  hold.held_ = true;
  return hold;
}

bool is_snapshot_scratch_name(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix)) return false;
  for (std::string_view suffix : {".tmpdb", ".tmpdb-wal", ".tmpdb-shm", ".tmpdb-journal"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

void sweep_backup_scratch(const fs::path& data_folder) { sweep(data_folder, false); }

void sweep_backup_scratch_at_startup(const fs::path& data_folder) {
  const BackupGateHold hold = hold_backup_gate();
  sweep(data_folder, true);
}

AppError backup_phase_error(BackupWorkerStep step, bool cancelled) {
  static constexpr std::string_view kNames[] = {"portable backup worker", "portable restore worker",
                                                "portable extract worker"};
  return AppError::io(std::string(kNames[static_cast<int>(step)]) +
                      (cancelled ? " cancelled" : " failed"));
}

bool write_backup_series_readme(const fs::path& folder) {
  const fs::path path = folder / "README-Keldrin-backup.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw AppError::io("create backup series read-me: " + platform::os_error_text(errno));
  }
  const std::string_view text = kReadmeText;
  int failure = platform::write_all_or_errno(fd, text);
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) {
    ::unlink(path.c_str());
    throw AppError::io("write backup series read-me: " + platform::os_error_text(failure));
  }
  return true;
}

}  // namespace keldrin::storage
