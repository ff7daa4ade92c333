#pragma once
// Backup series: a destination folder that receives portable backups one after another
// ("clinic-full-…kdbk" complete, "clinic-diff-…kdbk" differential), with its state file
// `kdbackup-state.json`, a read-me and the recovery kit beside them. This module holds the
// state file, the names, listing and pruning, the free-space check, the recovery-kit copy and
// the series run itself. Blocking file work; callers hold the one backup permit, so at most
// one run works on a destination at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

inline constexpr std::string_view kBackupStateFile = "kdbackup-state.json";
inline constexpr std::string_view kRecoveryKitCopy = "recovery-kit.kdrk";
inline constexpr std::string_view kSeriesFullPrefix = "clinic-full";
inline constexpr std::string_view kSeriesDiffPrefix = "clinic-diff";

// One stamp type for the series state and the portable backups' change baseline.
using FileStamp = BaselineStamp;

struct BackupState {
  std::optional<std::string> sealed_base_file;
  std::optional<std::string> sealed_base_digest;
  std::map<std::string, FileStamp> files;  // read and kept, never written
  std::optional<std::string> last_backup_at;
  std::optional<std::uint64_t> last_backup_epoch_ms;
};

// The state file's bytes as read; json::ReadError with the reader's message when they do not
// read.
BackupState read_backup_state_record(std::string_view bytes);
// Never fails: a missing, unreadable or undecodable file is the default state.
BackupState read_backup_state(const std::filesystem::path& folder);
// Pretty JSON with sealedBaseFile, sealedBaseDigest, lastBackupAt, lastBackupEpochMs (null when
// absent), through "kdbackup-state.json.tmp". IoError "write backup state: …" / "commit backup
// state: …"; the old file stays on failure.
void write_backup_state(const std::filesystem::path& folder, const BackupState& state);
std::optional<std::string> read_sealed_base_file(const std::filesystem::path& folder);
// "diff" or "differential", trimmed, ASCII case ignored.
bool is_differential_mode(const std::optional<std::string>& mode);

// prefix-YYYYMMDD-HHMMSS.kdbk, then -1, -2, … while taken.
std::filesystem::path new_series_file_path(const std::filesystem::path& folder,
                                           std::string_view prefix, const util::Clock& now = {});

struct BackupPoint {
  std::string file_name;
  std::string kind;  // "full", "differential" or "unknown"
  std::uint64_t size_bytes = 0;
  std::string created_at;
};
// Regular ".kdbk" files, newest first (then by name, descending). Never fails.
std::vector<BackupPoint> list_series_points(const std::filesystem::path& folder);
// The compact JSON of one point (fileName, kind, sizeBytes, createdAt).
std::string backup_point_json(const BackupPoint& point);

// Keeps the newest `keep` series files, their differentials' bases, the protected name, and
// every complete backup when a kept differential cannot be read. Answers the files deleted.
std::uint64_t prune_series(const std::filesystem::path& folder, std::uint32_t keep,
                           std::string_view passphrase,
                           const std::optional<std::string>& protected_name);

// ---- free space and recovery kit

using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::uint64_t estimate_selected_files_size(const std::map<std::string, FileStamp>& inventory,
                                           const std::set<std::string>& selection);
// True to proceed; false after logging the refusal warning.
bool check_free_space(const std::filesystem::path& data_folder,
                      const std::filesystem::path& destination, std::uint64_t extra,
                      const FreeSpaceProbe& free_space = {});
// True when the destination now holds the data folder's recovery kit.
bool copy_recovery_kit_beside_backups(const std::filesystem::path& data_folder,
                                      const std::filesystem::path& destination);

// ---- the series run

struct BackupSeriesOutcome {
  std::string file_name;
  std::string kind;  // "full" or "differential"
  std::uint64_t bytes_written = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t duration_ms = 0;
  std::string created_at;
  std::uint64_t pruned_count = 0;
  std::uint64_t pruned_deleted_documents = 0;
  std::uint64_t missing_source_documents = 0;
  bool base_rebaselined = false;
  bool kit_copied = false;
  std::optional<std::string> base_rebaseline_reason;
};
// The outcome as the scheduler's event sends it (camelCase keys in the fixed order).
std::string backup_series_outcome_json(const BackupSeriesOutcome& outcome);
// "scheduled full backup (… bytes, … entries, missing_source=…, pruned_deleted=…,
// rebaselined=…, kit_copied=…)"
std::string scheduled_run_summary(const BackupSeriesOutcome& outcome);

// The refusal for lack of free space carries no text.
struct FreeSpaceRefusal {};
using BackupSeriesFailure = std::variant<AppError, FreeSpaceRefusal>;
struct SeriesFailureError {
  AppError error;
  std::uint8_t status;  // 0: refused for space, 2: any other failure
};
SeriesFailureError series_failure_to_app_error(const BackupSeriesFailure& failure);
// The desktop program's backup failure text for a phase: known long texts pass unchanged,
// otherwise "<phase> failed (<kind word>)".
AppError backup_error_message(std::string_view phase, const AppError& error);

struct BackupSeriesRequest {
  std::filesystem::path data_folder;
  std::string passphrase;
  std::filesystem::path destination;
  std::shared_ptr<db::Pool> database_pool;
  std::optional<db::Key32> database_key;
  // The vault's full file-key set: every stored file goes into the backup as its plaintext,
  // under the backup's own encryption. nullptr only for a vault that stores plain files.
  const FileKeySet* file_keys = nullptr;
  std::uint32_t keep = 0;
  bool differential = false;
  // Seams: the free space of a volume, and the clock of names and the state file.
  FreeSpaceProbe free_space;
  util::Clock now;
  // Runs on the written file before it is verified (tests damage it there); empty in use.
  std::function<void(const std::filesystem::path&)> before_verify;
};

std::variant<BackupSeriesOutcome, BackupSeriesFailure> run_backup_series(
    const BackupSeriesRequest& request);
// The commands' entry: a failure becomes its AppError.
BackupSeriesOutcome run_backup_series_now(const BackupSeriesRequest& request);

}  // namespace keldrin::storage
