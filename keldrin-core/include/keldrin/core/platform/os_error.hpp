#pragma once
// Failures of system calls, as AppError values that callers can still tell apart by type.

#include <string>

#include "keldrin/core/app_error.hpp"

namespace keldrin::platform {

// "Device or resource busy (os error 16)": the system's own text and number, never a path,
// so the message may travel to a user or a log as it is.
std::string os_error_text(int errno_value);

// An IoError that came straight from a system call. The message is os_error_text(code()).
// Catch by reference: a copy into a plain AppError keeps the kind and message but loses
// code() and the subclass.
class OsError : public AppError {
 public:
  explicit OsError(int errno_value);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The target name is taken (EEXIST from a no-replace move). Callers that
// publish under a chosen name catch this to try another name; every other failure is a
// plain OsError.
class AlreadyExistsError : public OsError {
 public:
  explicit AlreadyExistsError(int errno_value);
};

// A file is longer than its reader accepts (read_file with a cap). EFBIG.
class FileTooLargeError : public OsError {
 public:
  FileTooLargeError();
};

// True for an AlreadyExistsError, however it is referred to. This is the test callers use;
// they never look at the message.
bool is_already_exists(const AppError& error) noexcept;

}  // namespace keldrin::platform
