#pragma once
// The progress check that lets the background fill of the stored tag counts stop its own
// long statements at a deadline. The fill owns the cells, installs the check on its
// connection and moves `armed` and `deadline_ns` while a statement runs on that connection.
//
// Thread safety: every cell is one atomic value, read and written from any thread without a
// lock. The check allocates nothing: it runs every kFillProgressPeriod instructions.

#include <atomic>
#include <cstdint>
#include <limits>

namespace keldrin::db {

class Connection;

// Virtual-machine instructions between two calls of the check: often enough to stop a
// statement within microseconds of its deadline, rarely enough to cost nothing measurable.
inline constexpr int kFillProgressPeriod = 1000;

struct FillProgressCells {
  // The check may interrupt only while this is set.
  std::atomic<bool> armed{false};
  // Nanoseconds since fill_clock_base; the largest value means "never".
  std::atomic<std::uint64_t> deadline_ns{std::numeric_limits<std::uint64_t>::max()};
  // Set by the check when it interrupts; never cleared by it.
  std::atomic<bool> timed_out{false};
};

// Nanoseconds elapsed since fill_clock_base, the process-wide monotonic reading taken the
// first time any deadline clock of the database module is used.
std::uint64_t fill_clock_elapsed_ns() noexcept;

// true: go on; false: interrupt the running statement (and timed_out is set). Never
// interrupts while disarmed, and interrupts once the elapsed time reaches the deadline.
bool fill_progress_check(FillProgressCells& cells) noexcept;
// The same decision for a given elapsed time.
bool fill_progress_check_at(FillProgressCells& cells, std::uint64_t elapsed_ns) noexcept;

// Installs the check as the connection's progress handler every kFillProgressPeriod
// instructions; the cells must outlive the installation. remove clears the handler.
void install_fill_progress_check(Connection& connection, FillProgressCells& cells);
void remove_fill_progress_check(Connection& connection);

}  // namespace keldrin::db
