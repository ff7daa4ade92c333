#pragma once
// The desktop program's handling of failures that nothing caught: while it is still
// starting, such a failure is described (message and source location) and handed to the
// boot failure reporter, and then the runtime's standard handling proceeds as before.
//
// Two ways in: the process's terminate handler, which sees every exception that escapes
// main or a thread; and run_reporting_failures, the entry wrapper of threads, which reports
// with the thread's own location before the exception travels on. Each failure is reported
// once. Nothing here ends the process or stops the failure; the previous terminate handler
// does what it always did.
//
// Thread safety: failures on several threads at once are each described and reported.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace keldrin::platform {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 has no std::source_location (the library relies on a builtin
// clang only gained in version 15): the same shape from the builtins both compilers know.
// As a default argument, current() names the caller's place, as the standard one does.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation location;
    location.file_ = file;
    location.line_ = line;
    return location;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// An internal failure that cannot be handled, raised with the place that raised it.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message, SourceLocation where = SourceLocation::current())
      : std::runtime_error(message), where_(where) {}
  const SourceLocation& where() const noexcept { return where_; }

 private:
  SourceLocation where_;
};

struct FailureDescription {
  std::string message;
  std::string file;
  std::uint_least32_t line = 0;
};

// The message: what() of a std::exception, the text of a thrown std::string or C string,
// else "unknown error". The location: a FatalError's own, else `fallback`.
FailureDescription describe_failure(std::exception_ptr failure, SourceLocation fallback);
// No location known at all (a terminate without a wrapper): file "<unknown>", line 0.
FailureDescription describe_failure(std::exception_ptr failure);

// The message, a line feed, "at ", the file name as the location holds it, ":", the line.
std::string failure_details(const FailureDescription& failure);

// Installs the hook with the program's version: takes the current terminate handler as the
// previous one and puts the hook's in its place. Called once by the start routine right
// after logging is set up; later calls change nothing and answer false.
bool install_fatal_error_hook(std::string version);

// Describes `failure` at `where`, hands it to report_boot_failure with the installed
// version (nothing when the hook is not installed) and marks it as reported on this thread,
// so that the terminate handler does not report it again.
void report_fatal_failure(std::exception_ptr failure, SourceLocation where) noexcept;

// Runs `body`; an exception that leaves it is reported, then rethrown unchanged. Use it as
// the outermost call of a thread's entry function.
template <class F>
decltype(auto) run_reporting_failures(F&& body, SourceLocation where = SourceLocation::current()) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    report_fatal_failure(std::current_exception(), where);
    throw;
  }
}

}  // namespace keldrin::platform
