#pragma once
// Small file-system utilities around the data folder and its destinations: an exclusive lock
// file with a bounded wait, the free-space rule for uploads, the per-file size limit of a
// destination's file system, and whether two paths share a volume. The volume queries answer
// "unknown" instead of failing. Blocking; stateless; safe on any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/platform/file_lock.hpp"

namespace keldrin::storage {

inline constexpr std::string_view kInstanceLockName = ".instance.lock";
inline constexpr std::string_view kMoveLockName = ".keldrin-move.lock";

struct LockOutcome {
  enum class Kind { Acquired, Busy, Failed };
  Kind kind = Kind::Failed;
  std::optional<platform::FileLock> lock;  // Acquired: hold it as long as the lock is needed
  std::string error;                       // Failed: the system's error text
};

// Creates the folder, then takes an exclusive lock on folder/name, retrying every `interval`
// while another holder has it, until `total_wait` has passed (the last attempt is the first
// one at or after the deadline).
LockOutcome open_waiting_out_sharing_violation(const std::filesystem::path& folder,
                                               std::string_view name,
                                               std::chrono::milliseconds interval,
                                               std::chrono::milliseconds total_wait);
LockOutcome acquire_instance_lock(const std::filesystem::path& folder,
                                  std::chrono::milliseconds interval,
                                  std::chrono::milliseconds total_wait);
// "another instance already holds the lock" / "instance lock I/O error: <text>".
std::string lock_error_display(const LockOutcome& outcome);

using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// Bytes available to the caller on the path's volume, or nullopt.
std::optional<std::uint64_t> free_space_query(const std::filesystem::path& path);

// nullopt when the free space covers need + reserve (or cannot be determined), else the
// refusal text; logs the refusal at most once a minute (the others are counted).
std::optional<std::string> ensure_free_disk_space(const std::filesystem::path& destination,
                                                  std::uint64_t need, std::uint64_t reserve,
                                                  const FreeSpaceQuery& query);
// Twice the upload's size plus a 2 GiB reserve.
std::optional<std::string> ensure_disk_space_for_upload(const std::filesystem::path& destination,
                                                        std::uint64_t upload_size,
                                                        const FreeSpaceQuery& query = {});

// The largest single file of a file system by its name (FAT32, FAT, FAT12, FAT16), or nullopt.
std::optional<std::uint64_t> file_size_limit_for_file_system(std::string_view name);
// The file system name of the path's volume ("FAT32" for vfat, otherwise the kernel's type
// in upper case as far as it is known), or nullopt.
std::optional<std::string> volume_file_system_name(const std::filesystem::path& path);
// ValidationError "the destination drive cannot hold a file this large …" when `size` exceeds
// the destination file system's per-file limit.
void check_destination_file_size_limit(const std::filesystem::path& destination,
                                       std::uint64_t size);
// The same rule for a known file system name (nullopt: no limit known).
void check_file_size_for_file_system(const std::optional<std::string>& file_system,
                                     std::uint64_t size);

// The mount point of the nearest existing ancestor, or nullopt.
std::optional<std::filesystem::path> volume_root_of(const std::filesystem::path& path);
enum class SameVolume { Same, Different, Unknown };
SameVolume is_same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace keldrin::storage
