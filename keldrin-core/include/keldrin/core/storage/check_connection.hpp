#pragma once
// How the restore checks reach the database under test: each step takes one pooled
// connection for itself, retrying while the pool is only busy, and asks which tables exist.
//
// Blocking: the checks run on a worker thread, and the pause between two attempts blocks
// that thread (tests pass a pause of their own). No state; safe on any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/storage/restore_verify.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

// The steps of a verification in their fixed order; restore_check_phase_name names them.
using RestoreCheckStep = RestoreCheckPhase;

// Waits between two acquisition attempts. Empty: the calling thread sleeps.
using RetryPause = std::function<void(std::chrono::milliseconds)>;

// Between two attempts after a pool time-out. With kRestoreCheckAcquireAttempts attempts a
// step waits two pauses plus three pool time-outs before it gives up.
inline constexpr std::chrono::milliseconds kAcquireRetryPause{1000};

// Exactly one of the three is set.
struct CheckAcquisition {
  std::optional<db::Connection> connection;
  // Another failure than the pool's time-out: not retried; each step treats it as its own.
  std::optional<AppError> error;
  // The pool timed out kRestoreCheckAcquireAttempts times in a row: the run ends at `step`.
  bool gave_up = false;
};

// Takes a connection for `step`: on the pool's acquire time-out pauses kAcquireRetryPause and
// asks again, at most kRestoreCheckAcquireAttempts attempts in all.
CheckAcquisition acquire_for_check(db::Pool& pool, RestoreCheckStep step, const RetryPause& pause);

// Whether a table of this name exists; a query that fails answers false.
bool table_exists(db::Connection& connection, std::string_view table);

// A failure met by `step`, through db::map_database_error with the site
// "restore_checks::<step name>": busy and locked failures are logged there, once.
AppError map_check_failure(const AppError& failure, RestoreCheckStep step);

}  // namespace keldrin::storage
