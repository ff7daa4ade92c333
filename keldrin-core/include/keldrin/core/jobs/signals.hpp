#pragma once
// The small synchronisation pieces of the job runner.
//
// StopSignal: a boolean that goes from false to true once (a pool's stop, the process-wide
// shutdown). Listeners added to it run once when it is set, so a loop that waits on another
// condition variable (the job system's wake) can be woken by a stop too.
// WakeSignal: notify-all with tickets. A waiter takes a ticket before it looks at the table
// and then waits for a later notification, so a wake that comes between the look and the
// wait is never lost.
// ProgressChannel: a broadcast channel of Job records that keeps the last `capacity`
// records for slow receivers; a receiver that fell further behind is told it lagged.
//
// Thread safety: every operation of the three is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "keldrin/core/records/jobs.hpp"

namespace keldrin::jobs {

class StopSignal {
 public:
  // Sets the value to true (once), wakes every waiter and runs the listeners.
  void set();
  bool is_set() const;
  // Waits until set or the deadline; answers whether it is set.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::steady_clock::duration duration) const {
    return wait_until(std::chrono::steady_clock::now() + duration);
  }
  // Runs `listener` at set(), or at once when already set. Listeners must not block.
  void add_listener(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
  std::vector<std::function<void()>> listeners_;
};

class WakeSignal {
 public:
  std::uint64_t ticket() const;
  void notify_all();
  // Waits until a notification after `ticket`, the deadline, or stop() answering true (the
  // stop must notify this signal when it changes, see StopSignal::add_listener). Answers
  // whether a notification came.
  bool wait_until(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

class ProgressChannel {
 public:
  // Records kept for slow receivers.
  static constexpr std::size_t kCapacity = 1024;

  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Closed {};
  struct TimedOut {};
  using Received = std::variant<records::Job, Lagged, Closed, TimedOut>;

  class Receiver {
   public:
    // The next record, a lag report, Closed once the channel is closed and drained, or
    // TimedOut at the deadline.
    Received recv_until(std::chrono::steady_clock::time_point deadline);

   private:
    friend class ProgressChannel;
    Receiver(std::shared_ptr<ProgressChannel> channel, std::uint64_t next)
        : channel_(std::move(channel)), next_(next) {}
    std::shared_ptr<ProgressChannel> channel_;
    std::uint64_t next_;
  };

  // Receivers see the records sent after they subscribed.
  static Receiver subscribe(const std::shared_ptr<ProgressChannel>& channel);
  // Never blocks; a send without receivers is simply kept or dropped with the oldest.
  void send(records::Job job);
  void close();
  std::uint64_t sent_count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<records::Job> records_;
  std::uint64_t first_sequence_ = 0;  // sequence number of records_.front()
  bool closed_ = false;
};

}  // namespace keldrin::jobs
