#include "keldrin/core/storage/volume.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/volume.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::media_cache");
  return log;
}

constexpr std::uint64_t kUploadReserve = 2'147'483'648;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

LockOutcome open_waiting_out_sharing_violation(const fs::path& folder, std::string_view name,
                                               std::chrono::milliseconds interval,
                                               std::chrono::milliseconds total_wait) {
  LockOutcome outcome;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    outcome.error = platform::os_error_text(ec.value());
    return outcome;
  }
  const fs::path file = folder / std::string(name);
  const auto deadline = std::chrono::steady_clock::now() + total_wait;
  for (;;) {
    try {
      if (auto lock = platform::FileLock::try_lock(file)) {
        outcome.kind = LockOutcome::Kind::Acquired;
        outcome.lock = std::move(lock);
        return outcome;
      }
    } catch (const platform::OsError& error) {
      outcome.error = error.message();
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.kind = LockOutcome::Kind::Busy;
      return outcome;
    }
    std::this_thread::sleep_for(interval);
  }
}

LockOutcome acquire_instance_lock(const fs::path& folder, std::chrono::milliseconds interval,
                                  std::chrono::milliseconds total_wait) {
  return open_waiting_out_sharing_violation(folder, kInstanceLockName, interval, total_wait);
}

std::string lock_error_display(const LockOutcome& outcome) {
  if (outcome.kind == LockOutcome::Kind::Busy) return "another instance already holds the lock";
  return "instance lock I/O error: " + outcome.error;
}

std::optional<std::uint64_t> free_space_query(const fs::path& path) {
  return platform::volume_free_bytes(path);
}

std::optional<std::string> ensure_free_disk_space(const fs::path& destination, std::uint64_t need,
                                                  std::uint64_t reserve,
                                                  const FreeSpaceQuery& query) {
  const std::optional<std::uint64_t> free = query(destination);
  if (!free) return std::nullopt;
  const std::uint64_t required = need > kMaxU64 - reserve ? kMaxU64 : need + reserve;
  if (*free >= required) return std::nullopt;
  // At most one warning a minute; the refusals in between are counted.
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point last{};
  static bool logged_once = false;
  static std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!logged_once || now - last >= std::chrono::seconds(60)) {
      logger()->warn(
          "import refused: insufficient disk space required_bytes={} free_bytes={} suppressed={}",
          required, *free, suppressed);
      logged_once = true;
      last = now;
      suppressed = 0;
    } else {
      ++suppressed;
    }
  }
  return "not enough free space to store it; free up space on the clinic host and try again";
}

std::optional<std::string> ensure_disk_space_for_upload(const fs::path& destination,
                                                        std::uint64_t upload_size,
                                                        const FreeSpaceQuery& query) {
  const std::uint64_t need = upload_size >= (std::uint64_t{1} << 63) ? kMaxU64 : upload_size * 2;
  return ensure_free_disk_space(destination, need, kUploadReserve,
                                query ? query : FreeSpaceQuery(free_space_query));
}

std::optional<std::uint64_t> file_size_limit_for_file_system(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "FAT32") return 4'294'967'295;
  if (upper == "FAT" || upper == "FAT12" || upper == "FAT16") return 2'147'483'647;
  return std::nullopt;
}

std::optional<std::string> volume_file_system_name(const fs::path& path) {
  const auto file_system = platform::volume_file_system(path);
  if (!file_system) return std::nullopt;
  // Linux mounts every FAT variant as "vfat"/"msdos" without telling them apart; FAT32 is
  // what removable drives carry, and its limit is the larger one.
  if (*file_system == platform::VolumeFileSystem::Fat) return "FAT32";
  return std::string("OTHER");
}

void check_destination_file_size_limit(const fs::path& destination, std::uint64_t size) {
  check_file_size_for_file_system(volume_file_system_name(destination), size);
}

void check_file_size_for_file_system(const std::optional<std::string>& name, std::uint64_t size) {
  if (!name) return;
  const auto limit = file_size_limit_for_file_system(*name);
  if (!limit || size <= *limit) return;
  throw AppError::validation(
      fmt::format("the destination drive cannot hold a file this large (its file system limits one "
                  "file to {} MB). Choose a "
                  "drive formatted as NTFS or exFAT, or export a smaller selection.",
                  *limit / 1'048'576));
}

std::optional<fs::path> volume_root_of(const fs::path& path) {
  auto existing = platform::nearest_existing_path(fs::absolute(path));
  if (!existing) return std::nullopt;
  struct stat info {};
  if (::stat(existing->c_str(), &info) != 0) return std::nullopt;
  fs::path root = *existing;
  for (;;) {
    const fs::path parent = root.parent_path();
    if (parent.empty() || parent == root) return root;
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != info.st_dev) return root;
    root = parent;
  }
}

SameVolume is_same_volume(const fs::path& a, const fs::path& b) {
  const auto ra = volume_root_of(a);
  const auto rb = volume_root_of(b);
  if (!ra || !rb) return SameVolume::Unknown;
  return *ra == *rb ? SameVolume::Same : SameVolume::Different;
}

}  // namespace keldrin::storage
