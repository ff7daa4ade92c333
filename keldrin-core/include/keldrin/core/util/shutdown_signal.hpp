#pragma once
// The process-wide stop request that every background loop watches: set once, never
// cleared, and every wait on it ends as soon as it is set.
//
// Thread safety: any thread may request the stop, read it or wait on it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace keldrin::util {

class ShutdownSignal {
 public:
  void request_stop();
  bool stop_requested() const;
  // Waits `duration` or until the stop is requested, whichever comes first; answers whether
  // it was requested. Returns at once when it already was.
  bool wait_for(std::chrono::nanoseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
};

// The one signal of this process; the programs set it when they begin to stop.
ShutdownSignal& process_shutdown_signal();

}  // namespace keldrin::util
