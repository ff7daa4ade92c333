#include "keldrin/core/platform/exclusive_delete.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::platform {

namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      ::close(fd);
    }
  }
};

}  // namespace

ExclusiveDelete delete_if_not_open(const std::filesystem::path& path) {
  Descriptor file;
  // Read-only: our own descriptor must not count as a writer against the lease. No owner is
  // set with F_SETOWN, so a lease break sends no signal to this process.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) {
    if (errno == ENOENT) return ExclusiveDelete::missing;
    throw OsError(errno);
  }
  if (::fcntl(file.fd, F_SETLEASE, F_WRLCK) != 0) {
    if (errno == EAGAIN || errno == EBUSY) return ExclusiveDelete::held;
    throw OsError(errno);
  }
  // An open by someone else after the grant breaks the lease; then the file stays.
  if (::fcntl(file.fd, F_GETLEASE) != F_WRLCK) return ExclusiveDelete::held;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return ExclusiveDelete::missing;
    throw OsError(errno);
  }
  return ExclusiveDelete::deleted;
}

}  // namespace keldrin::platform
