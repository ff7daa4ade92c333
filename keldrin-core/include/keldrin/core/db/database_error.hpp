#pragma once
// The one text form of database failures, and the tests that recognise them by code.
//
// Every SQLite failure becomes a DatabaseError whose message contains
//   "error returned from database: (code: <extended result code>) <SQLite's text>"
// The code also travels as the error's sqlite_code(), and the pool's own failures carry their
// ErrorDetail: the helpers below read those, never the wording. A caller that reports the
// failure in other words ("Migration error: " in front) keeps them with with_details_of.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"

namespace keldrin::db {

// The exact text of the pool's acquire time-out. Callers that retry a busy database
// (backup verification, job workers) test for it with is_pool_timeout.
inline constexpr std::string_view kPoolTimeoutText =
    "pool timed out while waiting for an open connection";
// The exact text of an acquisition on a pool that was closed.
inline constexpr std::string_view kPoolClosedText =
    "attempted to acquire a connection on a closed pool";
// The exact text of a query that had to return a row and returned none.
inline constexpr std::string_view kNoRowsText =
    "no rows returned by a query that expected to return at least one row";

// "error returned from database: (code: 2067) UNIQUE constraint failed: tags.name"
std::string database_error_text(int extended_code, std::string_view sqlite_message);
AppError database_error(int extended_code, std::string_view sqlite_message);

// The pool's acquire time-out and its refusal after shutdown, with their details.
AppError pool_timeout_error();
AppError pool_closed_error();

// The extended SQLite result code of a DatabaseError, if it came from the engine.
std::optional<int> database_error_code(const AppError& error);

// SQLITE_BUSY or SQLITE_LOCKED (any extended form): another connection holds the lock.
bool is_busy(const AppError& error);
// SQLITE_CONSTRAINT_UNIQUE or SQLITE_CONSTRAINT_PRIMARYKEY.
bool is_unique_violation(const AppError& error);
// The pool's acquire time-out (ErrorDetail::PoolTimeout), to be treated as a busy database.
bool is_pool_timeout(const AppError& error);
// An error of any kind that carries SQLITE_NOTADB: the file is not SQLite, or the key does
// not open it.
bool is_not_a_database_error(const AppError& error);

// ---- Conversion at the repositories' call sites ----

// Lets at most one busy/locked warning per call site through in each window and counts the
// ones it holds back. Thread safety: safe to use from any thread.
class BusyWarningThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A lock storm on one path writes one line a minute instead of one per failed call, and
  // a storm that starts after a quiet minute shows at once.
  static constexpr std::chrono::seconds kWindow{60};

  struct Decision {
    bool warn = false;
    // When warn: the warnings of this site held back since its last one.
    std::uint64_t suppressed = 0;
  };

  // An empty clock reads std::chrono::steady_clock.
  explicit BusyWarningThrottle(Clock clock = {});
  ~BusyWarningThrottle();
  BusyWarningThrottle(const BusyWarningThrottle&) = delete;
  BusyWarningThrottle& operator=(const BusyWarningThrottle&) = delete;

  // Whether a warning at `site` may be written now; a refusal is counted for the site.
  // Sites are fixed texts in code, so the table of sites stays small.
  Decision admit(std::string_view site);
  // Forgets every site's last warning and count.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The throttle that map_database_error uses, one per process.
BusyWarningThrottle& process_busy_warning_throttle();

// The one exit of a database failure from the repositories and the restore checks: answers a
// DatabaseError with the failure's own message (an error of another kind comes back
// unchanged). For SQLITE_BUSY or SQLITE_LOCKED, any extended form, it first logs a warning on
// keldrin_core::db::database_error with a fixed sentence for the extended code, the site and
// the number of warnings the throttle held back at that site since its last one. It never
// fails: a warning that cannot be written is dropped, the answer is still the failure.
AppError map_database_error(const AppError& failure, std::string_view site);
AppError map_database_error(const AppError& failure, std::string_view site,
                            BusyWarningThrottle& throttle);

}  // namespace keldrin::db
