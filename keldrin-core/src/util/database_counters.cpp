#include "keldrin/core/util/database_counters.hpp"

#include <atomic>

namespace keldrin::util {
namespace {

// SQLite result codes: primary codes are the low byte of an extended code.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

std::atomic<std::uint64_t> busy_errors{0};
std::atomic<std::uint64_t> pool_timeouts{0};

}  // namespace

void note_database_failure(int extended_code) noexcept {
  const int primary = extended_code & 0xff;
  if (primary != kSqliteBusy && primary != kSqliteLocked) return;
  busy_errors.fetch_add(1, std::memory_order_relaxed);
}

void count_pool_timeout() noexcept { pool_timeouts.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t busy_error_count() noexcept { return busy_errors.load(std::memory_order_relaxed); }
std::uint64_t pool_timeout_count() noexcept {
  return pool_timeouts.load(std::memory_order_relaxed);
}

}  // namespace keldrin::util
