#include "keldrin/core/db/fill_progress.hpp"

#include <chrono>

#include "db/sqlite_internal.hpp"
#include "keldrin/core/db/connection.hpp"

namespace keldrin::db {
namespace {

int fill_progress_callback(void* context) {
  return fill_progress_check(*static_cast<FillProgressCells*>(context)) ? 0 : 1;
}

}  // namespace

std::uint64_t fill_clock_elapsed_ns() noexcept {
  // One base for every deadline of the module: the fill and the statement guards compare
  // readings of the same clock.
  static const auto base = std::chrono::steady_clock::now();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - base)
          .count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

bool fill_progress_check_at(FillProgressCells& cells, std::uint64_t elapsed_ns) noexcept {
  if (!cells.armed.load(std::memory_order_acquire)) return true;
  if (elapsed_ns < cells.deadline_ns.load(std::memory_order_acquire)) return true;
  cells.timed_out.store(true, std::memory_order_release);
  return false;
}

bool fill_progress_check(FillProgressCells& cells) noexcept {
  if (!cells.armed.load(std::memory_order_acquire)) return true;
  return fill_progress_check_at(cells, fill_clock_elapsed_ns());
}

void install_fill_progress_check(Connection& connection, FillProgressCells& cells) {
  sqlite3_progress_handler(connection.native_handle(), kFillProgressPeriod, fill_progress_callback,
                           &cells);
}

void remove_fill_progress_check(Connection& connection) {
  sqlite3_progress_handler(connection.native_handle(), 0, nullptr, nullptr);
}

}  // namespace keldrin::db
