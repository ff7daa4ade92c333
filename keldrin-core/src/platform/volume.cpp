#include "keldrin/core/platform/volume.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <mutex>

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;

// linux/magic.h's MSDOS_SUPER_MAGIC, the type of every vfat and msdos mount.
constexpr long kMsdosSuperMagic = 0x4d44;

struct Fake {
  std::optional<std::uint64_t> free_bytes;
  std::optional<VolumeFileSystem> file_system;
};

std::mutex& fake_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<Fake>& fake() {
  static std::optional<Fake> current;
  return current;
}
std::optional<Fake> current_fake() {
  const std::scoped_lock guard(fake_lock());
  return fake();
}

}  // namespace

std::optional<fs::path> nearest_existing_path(fs::path path) {
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return path;
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return std::nullopt;
    path = parent;
  }
}

std::optional<std::uint64_t> volume_free_bytes(const fs::path& path) {
  if (const auto faked = current_fake()) return faked->free_bytes;
  const auto existing = nearest_existing_path(path);
  if (!existing) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(existing->c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<VolumeFileSystem> volume_file_system(const fs::path& path) {
  if (const auto faked = current_fake()) return faked->file_system;
  const auto existing = nearest_existing_path(path);
  if (!existing) return std::nullopt;
  struct statfs info {};
  if (::statfs(existing->c_str(), &info) != 0) return std::nullopt;
  return info.f_type == kMsdosSuperMagic ? VolumeFileSystem::Fat : VolumeFileSystem::Other;
}

std::optional<std::uint64_t> volume_max_file_size(const fs::path& path) {
  if (volume_file_system(path) == VolumeFileSystem::Fat) return kFat32MaxFileSize;
  return std::nullopt;
}

ScopedVolumeFake::ScopedVolumeFake(std::optional<std::uint64_t> free_bytes,
                                   std::optional<VolumeFileSystem> file_system) {
  const std::scoped_lock guard(fake_lock());
  fake() = Fake{free_bytes, file_system};
}

ScopedVolumeFake::~ScopedVolumeFake() {
  const std::scoped_lock guard(fake_lock());
  fake().reset();
}

}  // namespace keldrin::platform
