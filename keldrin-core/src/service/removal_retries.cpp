#include "keldrin/core/service/removal_retries.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "keldrin/core/jobs/upload_session.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::service {

RemovalOutcome remove_with_retries(const std::function<void()>& remove) {
  RemovalOutcome outcome;
  for (int attempt = 1; attempt <= kRemovalAttempts; ++attempt) {
    try {
      remove();
      outcome.removed = true;
      return outcome;
    } catch (const platform::OsError& error) {
      if (error.code() == ENOENT) {
        outcome.removed = true;
        return outcome;
      }
      outcome.last_error = error.what();
      outcome.last_error_kind = std::string(jobs::io_error_kind_name(error.code()));
    } catch (const std::exception& error) {
      outcome.last_error = error.what();
      outcome.last_error_kind = "Other";
    }
    if (attempt < kRemovalAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRemovalPauseMs));
    }
  }
  return outcome;
}

}  // namespace keldrin::service
