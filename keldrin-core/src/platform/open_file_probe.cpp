#include "keldrin/core/platform/open_file_probe.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "keldrin/core/platform/unique_fd.hpp"
#include "platform/open_file_probe_internal.hpp"

namespace keldrin::platform {
namespace detail {
namespace {

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

LeaseProbe probe_by_lease(int fd) noexcept {
  // No F_SETOWN is ever set on the descriptor, so an open that breaks the lease in the
  // moment it is held sends this process no signal.
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return LeaseProbe::NotHeld;
  }
  return errno == EAGAIN || errno == EBUSY ? LeaseProbe::Held : LeaseProbe::Unavailable;
}

bool held_by_process_scan(dev_t device, ino_t inode, int self_fd) noexcept {
  DirHandle proc(::opendir("/proc"));
  if (!proc) return false;
  const pid_t self = ::getpid();
  while (const dirent* process = ::readdir(proc.get())) {
    if (!all_digits(process->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
    DirHandle fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;  // gone, or not ours to inspect
    const bool is_self = std::atoi(process->d_name) == self;
    while (const dirent* entry = ::readdir(fds.get())) {
      if (!all_digits(entry->d_name)) continue;
      if (is_self && std::atoi(entry->d_name) == self_fd) continue;
      struct stat info {};
      // stat follows the descriptor's magic link to the open file itself.
      if (::stat((fd_dir + "/" + entry->d_name).c_str(), &info) != 0) continue;
      if (info.st_dev == device && info.st_ino == inode) return true;
    }
  }
  return false;
}

}  // namespace detail

SharingViolationError::SharingViolationError() : OsError(EBUSY) {}

bool is_held_open_elsewhere(const std::filesystem::path& path) {
  // Non-blocking and not following links: a FIFO must not hang the probe, and a link is
  // not the caller's file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw OsError(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw OsError(errno);
  if (!S_ISREG(info.st_mode)) throw OsError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

  switch (detail::probe_by_lease(fd.get())) {
    case detail::LeaseProbe::NotHeld:
      return false;
    case detail::LeaseProbe::Held:
      return true;
    case detail::LeaseProbe::Unavailable:
      break;
  }
  return detail::held_by_process_scan(info.st_dev, info.st_ino, fd.get());
}

bool can_open_exclusively(const std::filesystem::path& path) noexcept {
  try {
    return !is_held_open_elsewhere(path);
  } catch (const std::exception&) {
    return false;  // cannot be opened: not openable, which is the answer asked for
  }
}

void ensure_not_held_open(const std::filesystem::path& path) {
  if (is_held_open_elsewhere(path)) throw SharingViolationError();
}

bool is_sharing_or_lock_violation(const AppError& error) noexcept {
  const auto* os_error = dynamic_cast<const OsError*>(&error);
  if (os_error == nullptr) return false;
  const int code = os_error->code();
  return code == EBUSY || code == ETXTBSY || code == EWOULDBLOCK;
}

}  // namespace keldrin::platform
