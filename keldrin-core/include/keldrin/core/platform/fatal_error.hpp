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
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace keldrin::platform {

// An internal failure that cannot be handled, raised with the place that raised it.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

struct FailureDescription {
  std::string message;
  std::string file;
  std::uint_least32_t line = 0;
};

// The message: what() of a std::exception, the text of a thrown std::string or C string,
// else "unknown error". The location: a FatalError's own, else `fallback`.
FailureDescription describe_failure(std::exception_ptr failure, std::source_location fallback);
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
void report_fatal_failure(std::exception_ptr failure, std::source_location where) noexcept;

// Runs `body`; an exception that leaves it is reported, then rethrown unchanged. Use it as
// the outermost call of a thread's entry function.
template <class F>
decltype(auto) run_reporting_failures(F&& body, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    report_fatal_failure(std::current_exception(), where);
    throw;
  }
}

}  // namespace keldrin::platform
