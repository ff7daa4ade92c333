#include "keldrin/core/db/deadline_guard.hpp"

#include "db/sqlite_internal.hpp"
#include "keldrin/core/db/connection.hpp"

namespace keldrin::db {

std::int64_t monotonic_nanos() {
  static const auto origin = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin)
      .count();
}

void StatementDeadlineGuard::arm(std::int64_t deadline_nanos) {
  // The deadline is stored before the flag is raised; the handler reads the flag first
  // (acquire), so once it sees "armed" it also sees this deadline.
  deadline_.store(deadline_nanos, std::memory_order_relaxed);
  armed_.store(true, std::memory_order_release);
}

void StatementDeadlineGuard::disarm() { armed_.store(false, std::memory_order_release); }

bool StatementDeadlineGuard::timed_out() const { return timed_out_.load(std::memory_order_acquire); }

void StatementDeadlineGuard::clear_timed_out() { timed_out_.store(false, std::memory_order_release); }

bool StatementDeadlineGuard::should_interrupt() {
  if (!armed_.load(std::memory_order_acquire)) return false;
  if (monotonic_nanos() < deadline_.load(std::memory_order_relaxed)) return false;
  timed_out_.store(true, std::memory_order_release);
  return true;
}

namespace {
int progress_callback(void* context) {
  return static_cast<StatementDeadlineGuard*>(context)->should_interrupt() ? 1 : 0;
}
}  // namespace

void StatementDeadlineGuard::install(Connection& connection, int instructions) {
  sqlite3_progress_handler(connection.native_handle(), instructions, progress_callback, this);
}

void StatementDeadlineGuard::uninstall(Connection& connection) {
  sqlite3_progress_handler(connection.native_handle(), 0, nullptr, nullptr);
}

}  // namespace keldrin::db
