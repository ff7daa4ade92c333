#pragma once
// Stops a long statement at a deadline. Its owner arms it with a deadline on the process's
// monotonic clock and installs it as the connection's progress handler; SQLite calls it every
// N virtual-machine instructions, and past the deadline the statement ends with
// SQLITE_INTERRUPT and timed_out() turns true.
//
// The decision itself is fill_progress_check's, over cells of its own: one rule decides
// when a statement of this process is past its deadline.
//
// Thread safety: arm, disarm and timed_out may be called from any thread while the statement
// runs on another. The deadline is published before the armed flag (release/acquire), so the
// handler never compares against a stale deadline.

#include <chrono>
#include <cstdint>

#include "keldrin/core/db/fill_progress.hpp"

namespace keldrin::db {

class Connection;

class StatementDeadlineGuard {
 public:
  // `deadline_ns` is a reading of fill_clock_elapsed_ns; the largest value means never.
  void arm(std::uint64_t deadline_ns);
  // Arms for now + `budget`, saturating: a budget past the clock's range means never, and
  // a budget of zero or less interrupts the next check.
  void arm_after(std::chrono::nanoseconds budget);
  void disarm();
  bool timed_out() const;
  void clear_timed_out();

  // true: interrupt the running statement.
  bool should_interrupt() noexcept;

  // Registers should_interrupt as the connection's progress handler; the guard must outlive
  // the registration (uninstall before it goes away).
  void install(Connection& connection, int instructions = kFillProgressPeriod);
  static void uninstall(Connection& connection);

 private:
  FillProgressCells cells_;
};

// The deadline `budget` after `now_ns` on the fill clock, saturating at the largest value
// (never) instead of wrapping, and `now_ns` itself for a budget of zero or less.
std::uint64_t deadline_after(std::uint64_t now_ns, std::chrono::nanoseconds budget) noexcept;

}  // namespace keldrin::db
