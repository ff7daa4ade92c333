#include "keldrin/core/platform/os_random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::platform {

void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace keldrin::platform
