#include "keldrin/core/util/shutdown_signal.hpp"

namespace keldrin::util {

void ShutdownSignal::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

bool ShutdownSignal::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool ShutdownSignal::wait_for(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(mutex_);
  if (stop_ || duration <= std::chrono::nanoseconds::zero()) return stop_;
  changed_.wait_for(lock, duration, [this] { return stop_; });
  return stop_;
}

ShutdownSignal& process_shutdown_signal() {
  static ShutdownSignal signal;
  return signal;
}

}  // namespace keldrin::util
