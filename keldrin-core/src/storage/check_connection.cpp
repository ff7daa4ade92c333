#include "keldrin/core/storage/check_connection.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::storage {

CheckAcquisition acquire_for_check(db::Pool& pool, RestoreCheckStep step, const RetryPause& pause) {
  CheckAcquisition result;
  for (int attempt = 1;; ++attempt) {
    try {
      result.connection.emplace(pool.acquire());
      return result;
    } catch (const AppError& error) {
      if (!is_pool_timeout(error)) {
        result.error = map_check_failure(error, step);
        return result;
      }
      if (attempt >= kRestoreCheckAcquireAttempts) break;
    }
    if (pause) {
      pause(kAcquireRetryPause);
    } else {
      std::this_thread::sleep_for(kAcquireRetryPause);
    }
  }
  util::get_logger("keldrin_core::storage::restore_checks")
      ->warn("restore check gave up waiting for a database connection step={} attempts={}",
             restore_check_phase_name(step), kRestoreCheckAcquireAttempts);
  result.gave_up = true;
  return result;
}

bool table_exists(db::Connection& connection, std::string_view table) {
  try {
    return connection.query_one<std::int64_t>(
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table) > 0;
  } catch (const AppError& failure) {
    db::map_database_error(failure, "restore_checks::table_exists");  // for its busy warning
    return false;
  }
}

AppError map_check_failure(const AppError& failure, RestoreCheckStep step) {
  return db::map_database_error(failure,
                                fmt::format("restore_checks::{}", restore_check_phase_name(step)));
}

}  // namespace keldrin::storage
