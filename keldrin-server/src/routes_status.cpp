#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "keldrin/server/server.hpp"

namespace keldrin::server {

std::optional<std::string> read_computer_name() {
  if (const char* name = std::getenv("COMPUTERNAME")) return std::string(name);
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  buffer[HOST_NAME_MAX] = '\0';
  return std::string(buffer);
}

}  // namespace keldrin::server
