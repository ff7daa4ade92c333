#pragma once
// The plaintext that portable backups leave on disk for a short time, in the data folder's
// "backups" folder: database snapshots (".kdbk-export-*.tmpdb" and companions), restore-test
// folders ("__kdbk_verify_*") and the extraction folder ("__kdbk_extract_tmp__"). Each run
// removes its own when it ends; the sweep removes what a crash left.
//
// Every backup creation, verification and extraction holds the one backup gate for its
// whole run, so a sweep made under the gate never meets the scratch of a run in progress.
// The gate is process-wide and hands itself out in arrival order; safe on any thread.

#include <filesystem>
#include <memory>
#include <string_view>

#include "keldrin/core/app_error.hpp"

namespace keldrin::storage {

inline constexpr std::string_view kSnapshotPrefix = ".kdbk-export-";

class BackupGateHold {
 public:
  BackupGateHold(BackupGateHold&& other) noexcept;
  BackupGateHold& operator=(BackupGateHold&&) = delete;
  ~BackupGateHold();

 private:
  friend BackupGateHold hold_backup_gate();
  BackupGateHold() = default;
  bool held_ = false;
};

// Waits for the gate (first come, first served) and holds it until the hold ends.
BackupGateHold hold_backup_gate();

// A snapshot file's name: the prefix and ".tmpdb", "-wal", "-shm" or "-journal" after it.
bool is_snapshot_scratch_name(std::string_view name);

// The sweep of a run: snapshot files older than 29 s, the extraction folder, and restore
// test folders whose newest file is older than 1,799 s. Silent on every failure.
void sweep_backup_scratch(const std::filesystem::path& data_folder);

// At start-up, before any backup can run: takes the gate and removes every scratch item,
// whatever its age (no run of this process can own one yet). Silent on every failure.
void sweep_backup_scratch_at_startup(const std::filesystem::path& data_folder);

enum class BackupWorkerStep { PortableBackup = 0, PortableRestore = 1, PortableExtract = 2 };
// IoError "<step name> cancelled" or "<step name> failed".
AppError backup_phase_error(BackupWorkerStep step, bool cancelled);

// Writes README-Keldrin-backup.txt into a backup series folder once. True when written,
// false when one exists already (left as it is). IoError "create backup series read-me: …",
// "write backup series read-me: …" (nothing partial is left).
bool write_backup_series_readme(const std::filesystem::path& folder);

}  // namespace keldrin::storage
