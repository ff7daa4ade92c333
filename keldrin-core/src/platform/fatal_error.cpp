#include "keldrin/core/platform/fatal_error.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "keldrin/core/platform/boot_failure_report.hpp"

namespace keldrin::platform {
namespace {

// Fixed at installation and kept for the life of the process; the terminate handler is a
// plain function, so its two values live here.
struct HookState {
  std::string version;
  std::terminate_handler previous = nullptr;
};

std::atomic<const HookState*> installed_hook{nullptr};

// The failure this thread already reported through the wrapper, so that the terminate
// handler it then reaches does not report it a second time.
thread_local std::exception_ptr reported_here;

void hand_to_reporter(const FailureDescription& failure) noexcept {
  const HookState* hook = installed_hook.load();
  if (hook == nullptr) return;
  try {
    report_boot_failure(failure_details(failure), hook->version);
  } catch (...) {
    // Describing the failure ran out of memory; the previous handler still runs.
  }
}

[[noreturn]] void boot_failure_terminate_handler() {
  const std::exception_ptr failure = std::current_exception();
  if (!(failure && failure == reported_here)) {
    try {
      hand_to_reporter(describe_failure(failure));
    } catch (...) {
      // As above: the description could not be built; the previous handler still runs.
    }
  }
  const HookState* hook = installed_hook.load();
  if (hook != nullptr && hook->previous != nullptr) hook->previous();
  std::abort();  // a terminate handler must not return
}

}  // namespace

FailureDescription describe_failure(std::exception_ptr failure, SourceLocation fallback) {
  FailureDescription out{"unknown error", fallback.file_name(), fallback.line()};
  if (!failure) return out;
  try {
    std::rethrow_exception(failure);
  } catch (const FatalError& e) {
    out.message = e.what();
    out.file = e.where().file_name();
    out.line = e.where().line();
  } catch (const std::exception& e) {
    out.message = e.what();
  } catch (const std::string& text) {
    out.message = text;
  } catch (const char* text) {
    if (text != nullptr) out.message = text;
  } catch (...) {
    // Something other than text was thrown: the message stays "unknown error".
  }
  return out;
}

FailureDescription describe_failure(std::exception_ptr failure) {
  FailureDescription out = describe_failure(std::move(failure), SourceLocation());
  if (out.line == 0 && out.file.empty()) out.file = "<unknown>";
  return out;
}

std::string failure_details(const FailureDescription& failure) {
  std::string details = failure.message;
  details.append("\nat ").append(failure.file).append(":").append(std::to_string(failure.line));
  return details;
}

bool install_fatal_error_hook(std::string version) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (installed_hook.load() != nullptr) return false;
  // Never freed: the handler may run while the process is being torn down.
  auto* hook = new HookState{std::move(version), std::get_terminate()};
  installed_hook.store(hook);
  std::set_terminate(boot_failure_terminate_handler);
  return true;
}

void report_fatal_failure(std::exception_ptr failure, SourceLocation where) noexcept {
  try {
    hand_to_reporter(describe_failure(failure, where));
  } catch (...) {
    // The description could not be built; the failure travels on unreported.
  }
  reported_here = failure;
}

}  // namespace keldrin::platform
