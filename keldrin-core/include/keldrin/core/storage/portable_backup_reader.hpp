#pragma once
// Reading portable backups: opening by path, the entry walk with its checks and limits,
// the seal check, the full read-through that gives the whole-file digest, restoring into a
// folder (a complete backup, or a differential over its base found by name or by content),
// trial extraction into a scratch folder, and the inspection of a base backup.
//
// Nothing is trusted before it is authenticated; every failure after the passphrase check
// is the one message kCorruptBackupText. Nothing here writes outside the target folder the
// caller names. Blocking; each call owns its files, so calls may run on several threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"

namespace keldrin::storage {

// IoError "open backup file <path>: …", then the acceptance rules of the format.
OpenedBackup open_backup_at_path(const std::filesystem::path& path, std::string_view passphrase);

struct BackupSummary {
  std::string created_at;
  std::optional<std::string> base_file;
  std::optional<std::string> base_digest;
  bool is_differential = false;
};
BackupSummary read_backup_summary(const std::filesystem::path& path, std::string_view passphrase);

// ValidationError "Backup contains an unexpected entry path." for anything but
// "keldrin.db" or a relative "/"-joined path of plain components.
void validate_entry_path(std::string_view name);
// A plain file name: not empty, no "/", "\", ":" or "..".
bool is_safe_backup_file_name(std::string_view name);
// The names in `folder` that may be a differential's complete backup: regular files (not
// links) whose extension is "kdbk" in any ASCII case, other than the differential's own name
// and the base name it references (both compared byte for byte). In listing order; an
// unreadable folder answers none.
std::vector<std::string> candidate_base_names(const std::filesystem::path& folder,
                                              const std::optional<std::string>& own_name,
                                              std::string_view base_name);
// ValidationError "corrupt backup (audit key length)" / "corrupt backup (audit key hex)".
db::Key32 parse_audit_key_hex(std::string_view text);

struct VerifiedBackup {
  std::string sha256;  // of every byte of the file
  std::uint64_t entry_count = 0;
};
// Reads the whole file, authenticating every entry and the seal.
VerifiedBackup verify_backup_file(const std::filesystem::path& path, std::string_view passphrase);

// Writes the opened backup's database ("keldrin.db") and the files of its clinic folders
// (and the secure/*.receipt files that travel with the database) into `target`; other
// entries are authenticated and skipped. Answers the number of entries written.
std::uint64_t apply_portable_restore(OpenedBackup& backup, const std::filesystem::path& target);

// A complete backup goes straight to apply_portable_restore; a differential first has its
// base found (by base_file, else by base_digest among the ".kdbk" files of its folder),
// opened with the same passphrase and restored, its deletions applied, and then its own
// entries restored over it. Answers the total entries restored.
std::uint64_t restore_backup_to_folder(OpenedBackup& backup, std::string_view passphrase,
                                       const std::filesystem::path& backup_path,
                                       const std::filesystem::path& target);

// SHA-256 of a whole file, 64 lower-case hex digits. IoError "read backup source: …".
std::string hash_whole_file(const std::filesystem::path& path);

struct TrialExtraction {
  std::filesystem::path scratch_folder;  // belongs to the caller, who removes it
  std::string backup_kind;
  std::int64_t source_schema_version = 0;
  std::uint64_t restored_entry_count = 0;
  std::optional<db::Key32> audit_key;
};
// Restores the backup into a new "__kdbk_verify_<16 hex>" folder under `scratch_parent`.
// On failure no scratch folder of this call is left.
TrialExtraction verify_backup_by_extraction(const std::filesystem::path& backup_path,
                                            std::string_view passphrase,
                                            const std::filesystem::path& scratch_parent);

// The extraction command's worker: restores into backups/"__kdbk_extract_tmp__" (cleared
// first) and answers that folder. remove_extract_scratch removes it with retries.
inline constexpr std::string_view kExtractScratchName = "__kdbk_extract_tmp__";
std::filesystem::path extract_backup_to_scratch(const std::filesystem::path& backup_path,
                                                std::string_view passphrase,
                                                const std::filesystem::path& backups_folder);
void remove_extract_scratch(const std::filesystem::path& scratch);

// Unusable reasons: 0 wrong passphrase, 1 not a sealed complete backup, 2 anything else.
enum class BaseInspectionOutcome { Usable, WrongPassphrase, NotSealedComplete, Damaged };
struct BaseInspection {
  BaseInspectionOutcome outcome = BaseInspectionOutcome::Damaged;
  std::optional<BaselineStamps> baseline;  // usable only; absent without a baseline entry
  std::string sha256;                      // of every byte of the file, in every outcome
};
// Takes ownership of `fd`. Throws only IoError "portable backup I/O: …" when the file
// cannot be read to its end.
BaseInspection inspect_base_backup(int fd, std::string_view passphrase);

}  // namespace keldrin::storage
