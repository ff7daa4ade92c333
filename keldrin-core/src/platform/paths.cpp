#include "keldrin/core/platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "platform/paths_internal.hpp"

namespace keldrin::platform {
namespace fs = std::filesystem;
namespace {

// An XDG variable counts only when set to an absolute path; relative values are to be
// ignored, as the base-directory convention says.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

fs::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  throw AppError::io("the home folder of the current user is unknown");
}

}  // namespace

fs::path app_data_dir() {
  if (auto base = absolute_env("XDG_DATA_HOME")) return *base / "keldrin";
  return home_dir() / ".local" / "share" / "keldrin";
}

fs::path config_dir() {
  if (auto base = absolute_env("XDG_CONFIG_HOME")) return *base / "keldrin";
  return home_dir() / ".config" / "keldrin";
}

namespace detail {

fs::path private_temp_dir_under(const fs::path& base) {
  const uid_t uid = ::getuid();
  fs::path dir = base / ("keldrin-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno);
  // /tmp is shared: a folder of this name made by someone else, or a link planted there,
  // must not receive our files.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw OsError(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    throw AppError::io("the private temporary folder is not private to this user");
  }
  return dir;
}

}  // namespace detail

fs::path user_temp_dir() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime;
  return detail::private_temp_dir_under("/tmp");
}

void create_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR);
    return;
  }
  if (errno != ENOENT) throw OsError(errno);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_private_dir(parent);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno);
}

}  // namespace keldrin::platform
