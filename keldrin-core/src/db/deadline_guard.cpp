#include "keldrin/core/db/deadline_guard.hpp"

#include <limits>

#include "db/sqlite_internal.hpp"
#include "keldrin/core/db/connection.hpp"

namespace keldrin::db {
namespace {

int progress_callback(void* context) {
  return static_cast<StatementDeadlineGuard*>(context)->should_interrupt() ? 1 : 0;
}

}  // namespace

std::uint64_t deadline_after(std::uint64_t now_ns, std::chrono::nanoseconds budget) noexcept {
  if (budget.count() <= 0) return now_ns;
  const auto step = static_cast<std::uint64_t>(budget.count());
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  return step > kNever - now_ns ? kNever : now_ns + step;
}

void StatementDeadlineGuard::arm(std::uint64_t deadline_ns) {
  // The deadline is stored before the flag is raised; the check reads the flag first
  // (acquire), so once it sees "armed" it also sees this deadline.
  cells_.deadline_ns.store(deadline_ns, std::memory_order_release);
  cells_.armed.store(true, std::memory_order_release);
}

void StatementDeadlineGuard::arm_after(std::chrono::nanoseconds budget) {
  arm(deadline_after(fill_clock_elapsed_ns(), budget));
}

void StatementDeadlineGuard::disarm() { cells_.armed.store(false, std::memory_order_release); }

bool StatementDeadlineGuard::timed_out() const {
  return cells_.timed_out.load(std::memory_order_acquire);
}

void StatementDeadlineGuard::clear_timed_out() {
  cells_.timed_out.store(false, std::memory_order_release);
}

bool StatementDeadlineGuard::should_interrupt() noexcept { return !fill_progress_check(cells_); }

void StatementDeadlineGuard::install(Connection& connection, int instructions) {
  sqlite3_progress_handler(connection.native_handle(), instructions, progress_callback, this);
}

void StatementDeadlineGuard::uninstall(Connection& connection) {
  sqlite3_progress_handler(connection.native_handle(), 0, nullptr, nullptr);
}

}  // namespace keldrin::db
