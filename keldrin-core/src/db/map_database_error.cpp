#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "db/db_log.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"

namespace keldrin::db {
namespace {

// SQLite result codes; the primary code is the low byte of an extended one.
constexpr int kBusy = 5;
constexpr int kLocked = 6;
constexpr int kBusyRecovery = 261;
constexpr int kLockedSharedCache = 262;
constexpr int kBusySnapshot = 517;
constexpr int kLockedVtab = 518;
constexpr int kBusyTimeout = 773;

// One fixed sentence per extended code, so that an operator reading the log knows whether
// the connection waited (and for how long it may) or was refused at once.
std::string_view busy_sentence(int extended_code) {
  switch (extended_code) {
    case kBusy:
      return "database lock wait gave up (SQLITE_BUSY): the write lock stayed taken for the whole "
             "wait budget";
    case kBusySnapshot:
      return "database write refused at once (SQLITE_BUSY_SNAPSHOT): its transaction had read data "
             "another "
             "connection has changed since; no lock wait";
    case kBusyRecovery:
      return "database access refused (SQLITE_BUSY_RECOVERY): another connection was recovering "
             "the write-ahead "
             "log";
    case kBusyTimeout:
      return "database lock wait gave up (SQLITE_BUSY_TIMEOUT): a blocking wait for a file lock "
             "ran out of time";
    case kLocked:
      return "database access refused at once (SQLITE_LOCKED): a table was locked inside the same "
             "connection; no "
             "lock wait";
    case kLockedSharedCache:
      return "database access refused at once (SQLITE_LOCKED_SHAREDCACHE): another connection of "
             "the shared cache "
             "held a table lock; no lock wait";
    case kLockedVtab:
      return "database access refused at once (SQLITE_LOCKED_VTAB): a virtual table was locked; no "
             "lock wait";
    default:
      break;
  }
  // Extended codes that later SQLite versions may add.
  if ((extended_code & 0xff) == kLocked) {
    return "database access refused at once (SQLITE_LOCKED, unlisted extended code): a lock was "
           "held inside the "
           "same connection; no lock wait";
  }
  return "database access refused (SQLITE_BUSY, unlisted extended code): another connection held a "
         "lock";
}

thread_local int site_depth = 0;

}  // namespace

struct BusyWarningThrottle::State {
  struct Site {
    std::chrono::steady_clock::time_point last_warning;
    std::uint64_t suppressed = 0;
  };
  Clock clock;
  std::mutex mutex;
  std::map<std::string, Site, std::less<>> sites;
};

BusyWarningThrottle::BusyWarningThrottle(Clock clock) : state_(std::make_unique<State>()) {
  state_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

BusyWarningThrottle::~BusyWarningThrottle() = default;

BusyWarningThrottle::Decision BusyWarningThrottle::admit(std::string_view site) {
  const auto now = state_->clock();
  std::lock_guard lock(state_->mutex);
  auto found = state_->sites.find(site);
  if (found == state_->sites.end()) {
    state_->sites.emplace(std::string(site), State::Site{now, 0});
    return {true, 0};
  }
  State::Site& known = found->second;
  if (now - known.last_warning < kWindow) {
    ++known.suppressed;
    return {false, 0};
  }
  const Decision decision{true, known.suppressed};
  known = State::Site{now, 0};
  return decision;
}

void BusyWarningThrottle::reset() {
  std::lock_guard lock(state_->mutex);
  state_->sites.clear();
}

BusyWarningThrottle& process_busy_warning_throttle() {
  static BusyWarningThrottle throttle;
  return throttle;
}

AppError map_database_error(const AppError& failure, std::string_view site) {
  return map_database_error(failure, site, process_busy_warning_throttle());
}

AppError map_database_error(const AppError& failure, std::string_view site,
                            BusyWarningThrottle& throttle) {
  if (failure.kind() != ErrorKind::DatabaseError) return failure;
  if (is_busy(failure)) {
    try {
      const int code = *database_error_code(failure);
      if (const auto decision = throttle.admit(site); decision.warn) {
        detail::logger("keldrin_core::db::database_error")
            ->warn("{} site={} code={} suppressed={}", busy_sentence(code), site, code,
                   decision.suppressed);
      }
    } catch (const std::exception&) {
      // Out of memory for the site table or the log line: the failure itself still goes back
      // to the caller, which matters more than its warning.
    }
  }
  return failure;
}

DatabaseSiteScope::DatabaseSiteScope() noexcept : outermost_(site_depth == 0) { ++site_depth; }

DatabaseSiteScope::~DatabaseSiteScope() { --site_depth; }

}  // namespace keldrin::db
