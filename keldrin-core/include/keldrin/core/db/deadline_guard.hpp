#pragma once
// Stops a long statement at a deadline. Its owner arms it with a deadline on the process's
// monotonic clock and installs it as the connection's progress handler; SQLite calls it every
// N virtual-machine instructions, and past the deadline the statement ends with
// SQLITE_INTERRUPT and timed_out() turns true.
//
// Thread safety: arm, disarm and timed_out may be called from any thread while the statement
// runs on another. The deadline is published before the armed flag (release/acquire), so the
// handler never compares against a stale deadline.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace keldrin::db {

class Connection;

// Nanoseconds since one instant taken once per process, on the monotonic clock.
std::int64_t monotonic_nanos();

class StatementDeadlineGuard {
 public:
  void arm(std::int64_t deadline_nanos);
  void arm_after(std::chrono::nanoseconds budget) { arm(monotonic_nanos() + budget.count()); }
  void disarm();
  bool timed_out() const;
  void clear_timed_out();

  // true: interrupt the running statement.
  bool should_interrupt();

  // Registers should_interrupt as the connection's progress handler; the guard must outlive
  // the registration (uninstall before it goes away).
  void install(Connection& connection, int instructions = 1000);
  static void uninstall(Connection& connection);

 private:
  std::atomic<bool> armed_{false};
  std::atomic<std::int64_t> deadline_{0};
  std::atomic<bool> timed_out_{false};
};

}  // namespace keldrin::db
