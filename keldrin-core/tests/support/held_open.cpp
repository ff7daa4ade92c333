#include "held_open.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace keldrin::testing {

HeldOpen::HeldOpen(const std::filesystem::path& path, int flags) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), flags);
    const char ok = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char ok = 'n';
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  opened_ = ok == 'y';
}

HeldOpen::~HeldOpen() { stop(); }

void HeldOpen::stop() {
  if (pid_ <= 0) return;
  ::close(release_fd_);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace keldrin::testing
