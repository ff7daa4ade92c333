#include "keldrin/core/platform/os_error.hpp"

#include <string.h>

#include <cerrno>

#include <fmt/format.h>

namespace keldrin::platform {

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

OsError::OsError(int errno_value)
    : AppError(ErrorKind::IoError, os_error_text(errno_value)), code_(errno_value) {}

AlreadyExistsError::AlreadyExistsError(int errno_value) : OsError(errno_value) {}

FileTooLargeError::FileTooLargeError() : OsError(EFBIG) {}

bool is_already_exists(const AppError& error) noexcept {
  return dynamic_cast<const AlreadyExistsError*>(&error) != nullptr;
}

}  // namespace keldrin::platform
