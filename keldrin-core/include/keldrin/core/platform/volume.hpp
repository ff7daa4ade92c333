#pragma once
// What the operating system says about the volume (file system) holding a path: its free bytes
// and whether it is a FAT volume, whose single files cannot exceed 4 GiB - 1. Both look at the
// nearest existing ancestor of the path, since a destination often does not exist yet, and
// answer "unknown" instead of failing. Blocking; stateless apart from the test seam.
//
// Test seam: a FAT32 drive or a nearly full disk cannot be had on a build machine, so tests
// install a fake for every query of the process (ScopedVolumeFake). Production code never
// installs one.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace keldrin::platform {

// The largest single file of a FAT32 volume (its 32-bit size field).
inline constexpr std::uint64_t kFat32MaxFileSize = 4'294'967'295;

enum class VolumeFileSystem { Fat, Other };

// The path itself when it exists (stat), else its nearest existing ancestor, or nullopt.
std::optional<std::filesystem::path> nearest_existing_path(std::filesystem::path path);

// Bytes an unprivileged writer may still use (statvfs: f_bavail × f_frsize), or nullopt.
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);
// statfs: a FAT volume (MSDOS_SUPER_MAGIC; Linux does not tell FAT16 from FAT32 there) or any
// other, or nullopt when no ancestor can be inspected.
std::optional<VolumeFileSystem> volume_file_system(const std::filesystem::path& path);
// kFat32MaxFileSize on a FAT volume; nullopt (no limit known) otherwise.
std::optional<std::uint64_t> volume_max_file_size(const std::filesystem::path& path);

// While it lives, every query above answers from it, on any thread: `free_bytes` (nullopt:
// unknown) and `file_system`. At most one fake at a time.
class ScopedVolumeFake {
 public:
  ScopedVolumeFake(std::optional<std::uint64_t> free_bytes,
                   std::optional<VolumeFileSystem> file_system);
  ~ScopedVolumeFake();
  ScopedVolumeFake(const ScopedVolumeFake&) = delete;
  ScopedVolumeFake& operator=(const ScopedVolumeFake&) = delete;
};

}  // namespace keldrin::platform
