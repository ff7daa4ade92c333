#include "keldrin/core/jobs/file_types.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::jobs {
namespace {

constexpr std::array<std::string_view, 7> kImage = {"jpg", "jpeg", "png", "bmp",
                                                    "tif", "tiff", "webp"};
constexpr std::array<std::string_view, 3> kVideo = {"mp4", "mov", "webm"};

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};
// The importable types are exactly the ones with a type of their own here.
constexpr std::array<MimeEntry, 20> kMime = {{
    {"md", "text/markdown"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"txt", "text/plain"},
    {"rtf", "application/rtf"},
    {"stl", "model/stl"},
    {"ply", "model/ply"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
}};

// Windows executables and scripts, and what a Linux desktop's opener runs or installs:
// shell, Python and Perl scripts, desktop entries, AppImages, self-extracting installers
// and distribution packages.
constexpr std::array<std::string_view, 34> kBlocked = {
    "js",   "exe", "msi",  "bat", "cmd", "com",     "scr",      "pif", "ps1", "vbs", "vbe",  "jse",
    "wsf",  "wsh", "hta",  "lnk", "url", "jar",     "msc",      "reg", "cpl", "dll", "psm1", "appx",
    "msix", "sh",  "bash", "py",  "pl",  "desktop", "appimage", "run", "deb", "rpm"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view extension) {
  if (extension.empty()) return false;
  const std::string lower = util::to_lower_full(extension);
  return std::find(set.begin(), set.end(), lower) != set.end();
}

struct WarningState {
  std::mutex mutex;
  std::uint64_t unlogged = 0;
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  std::function<std::chrono::steady_clock::time_point()> clock;
};
WarningState& warning_state() {
  static WarningState state;
  return state;
}

}  // namespace

bool is_image_extension(std::string_view extension) { return contains(kImage, extension); }
bool is_video_extension(std::string_view extension) { return contains(kVideo, extension); }

bool is_video_path(const std::filesystem::path& path, bool videos_enabled) {
  if (!videos_enabled) return false;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return false;
  return is_video_extension(extension);
}

bool is_supported_import_extension(std::string_view extension) {
  return mime_type_for_extension(extension) != "application/octet-stream";
}

std::string_view mime_type_for_extension(std::string_view extension) noexcept {
  try {
    if (!extension.empty()) {
      const std::string lower = util::to_lower_full(extension);
      for (const MimeEntry& entry : kMime) {
        if (entry.extension == lower) return entry.mime;
      }
    }
  } catch (const std::exception&) {
    // Lower-casing only fails on memory exhaustion; an unknown type is the safe answer.
  }
  return "application/octet-stream";
}

void ensure_extension_not_blocked(std::string_view extension) {
  if (contains(kBlocked, extension)) throw AppError::execution_blocked();
}

std::optional<std::uint64_t> system_free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<std::string> ensure_free_disk_space(const std::filesystem::path& path,
                                                  std::uint64_t required_bytes,
                                                  std::uint64_t reserve_bytes,
                                                  const FreeSpaceProbe& probe) {
  const std::optional<std::uint64_t> free = probe(path);
  if (!free) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t needed =
      required_bytes > kMax - reserve_bytes ? kMax : required_bytes + reserve_bytes;
  if (*free >= needed) return std::nullopt;

  WarningState& state = warning_state();
  std::optional<std::uint64_t> suppressed;
  {
    std::lock_guard lock(state.mutex);
    const auto now = state.clock ? state.clock() : std::chrono::steady_clock::now();
    if (state.last_logged && now - *state.last_logged < std::chrono::seconds(60)) {
      if (state.unlogged < kMax) ++state.unlogged;
    } else {
      suppressed = state.unlogged;
      state.unlogged = 0;
      state.last_logged = now;
    }
  }
  if (suppressed) {
    static const auto logger = util::get_logger("keldrin_core::jobs::file_types");
    logger->warn(
        "import refused: insufficient disk space required_bytes={} free_bytes={} suppressed={}",
        needed, *free, *suppressed);
  }
  return std::string(kNotEnoughSpace);
}

std::optional<std::string> ensure_disk_space_16mib(const std::filesystem::path& path,
                                                   std::uint64_t required_bytes) {
  return ensure_free_disk_space(path, required_bytes, kDownloadReserveBytes, system_free_space);
}

void reset_free_space_warning_for_tests() {
  WarningState& state = warning_state();
  std::lock_guard lock(state.mutex);
  state.unlogged = 0;
  state.last_logged.reset();
}

void set_free_space_warning_clock_for_tests(
    std::function<std::chrono::steady_clock::time_point()> clock) {
  WarningState& state = warning_state();
  std::lock_guard lock(state.mutex);
  state.clock = std::move(clock);
}

}  // namespace keldrin::jobs
