#pragma once
// The mirror copy: after a series run, the new backup (and the complete backup it depends on,
// when the mirror lacks it or holds a different one) and the recovery kit are copied to a
// second folder through ".part" files and verified by reading the copy back. A mirror failure
// never touches the primary backup: it ends as a status word, a log entry and the status file
// `backups/mirror-status.json`. Blocking: one worker thread per call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::storage {

struct MirrorOutcome {
  std::vector<std::string> copied;
  std::optional<std::string> error;  // a status word; absent on success
  std::uint64_t pruned = 0;
};

struct MirrorRequest {
  std::filesystem::path data_folder;
  std::filesystem::path backup_folder;
  std::filesystem::path mirror_folder;
  std::optional<std::filesystem::path> inbox_folder;
  std::string new_backup;  // file name in the backup folder
  std::string passphrase;
  std::uint32_t keep = 0;  // 0: never prune
};

// Never fails: every failure is the outcome's status word.
MirrorOutcome mirror_scheduled_backup(const MirrorRequest& request);
// Copies through "<destination>.part", keeps the source's last-write time, verifies the copy
// by its SHA-256. nullopt or the status word ("source_unreadable", "write_failed",
// "verify_failed").
std::optional<std::string> copy_file_verified(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);
// 64 lower-case hex digits; nullopt when the file cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
std::string mirror_outcome_summary(const MirrorOutcome& outcome);
// Logs when an overlap of the mirror with the phone inbox begins and when it ends.
void note_inbox_overlap(bool overlapping);

// ValidationError when the mirror folder is not a full path, lies in the data folder, or is
// not separate from the backup folder.
void check_mirror_folder(const std::filesystem::path& data_folder,
                         const std::optional<std::filesystem::path>& backup_folder,
                         const std::filesystem::path& mirror_folder);
// One path equals the other or lies inside it, by whole components of their lexically
// normal forms.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);
// The texts of the components of a path the caller has normalised, in order: the root as "/",
// "." and ".." as themselves, every name as it is written. An empty component (after a
// trailing separator) is dropped. Names keep their bytes, also when they are not UTF-8: two
// names are one folder only when they are byte for byte the same.
std::vector<std::string> path_key_components(const std::filesystem::path& path);

}  // namespace keldrin::storage
