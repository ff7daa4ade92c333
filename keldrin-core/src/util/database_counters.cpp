#include "keldrin/core/util/database_counters.hpp"

#include <atomic>
#include <string_view>

#include <spdlog/spdlog.h>

#include "keldrin/core/util/logging.hpp"

namespace keldrin::util {
namespace {

// SQLite result codes: primary codes are the low byte of an extended code.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteBusyRecovery = 261;
constexpr int kSqliteBusySnapshot = 517;

std::atomic<std::uint64_t> busy_errors{0};
std::atomic<std::uint64_t> pool_timeouts{0};

std::string_view busy_warning(int extended_code) {
  switch (extended_code) {
    case kSqliteBusyRecovery:
      return "database lock wait gave up (SQLITE_BUSY_RECOVERY): another connection was recovering the "
             "write-ahead log for the whole wait budget";
    case kSqliteBusySnapshot:
      return "database lock wait gave up (SQLITE_BUSY_SNAPSHOT): the transaction's read snapshot went "
             "stale before it could write";
    default:
      break;
  }
  if ((extended_code & 0xff) == kSqliteLocked) {
    return "database lock wait gave up (SQLITE_LOCKED): a conflicting lock was held on the same "
           "connection or shared cache";
  }
  return "database lock wait gave up (SQLITE_BUSY): the write lock stayed taken for the whole wait budget";
}

}  // namespace

void note_database_failure(int extended_code) {
  const int primary = extended_code & 0xff;
  if (primary != kSqliteBusy && primary != kSqliteLocked) return;
  busy_errors.fetch_add(1, std::memory_order_relaxed);
  get_logger("keldrin_core::db::pool")->warn("{} code={}", busy_warning(extended_code), extended_code);
}

void count_pool_timeout() noexcept { pool_timeouts.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t busy_error_count() noexcept { return busy_errors.load(std::memory_order_relaxed); }
std::uint64_t pool_timeout_count() noexcept { return pool_timeouts.load(std::memory_order_relaxed); }

}  // namespace keldrin::util
