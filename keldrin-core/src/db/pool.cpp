// The bounded FIFO pool, its vault hooks and the busy handler.

#include "keldrin/core/db/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connection_internal.hpp"
#include "db/db_log.hpp"
#include "db/sqlite_internal.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/util/database_counters.hpp"

namespace keldrin::db {

using Clock = std::chrono::steady_clock;
using detail::RawConnection;

struct Pool::State {
  ConnectOptions connect;
  PoolOptions options;

  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<RawConnection> connection;  // handed over by a release
    bool slot = false;                          // permission to open a new connection
    bool closed = false;
  };

  mutable std::mutex mutex;
  std::deque<Waiter*> waiters;  // arrival order
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Connections open (in use or idle), being opened, or promised to a waiter as a slot.
  std::uint32_t total = 0;
  bool closed = false;
  std::condition_variable drained;

  bool expired(const RawConnection& raw, Clock::time_point now) const {
    return now - raw.created_at >= options.max_lifetime ||
           now - raw.idle_since >= options.idle_timeout;
  }

  // A connection is gone for good (closed or failed to open): its place goes to the first
  // waiter as a slot, or the pool shrinks. Called with the mutex held.
  void vacate_locked() {
    if (!closed && !waiters.empty()) {
      Waiter* first = waiters.front();
      waiters.pop_front();
      first->slot = true;
      first->cv.notify_one();
      return;
    }
    --total;
    drained.notify_all();
  }

  void vacate() {
    std::lock_guard lock(mutex);
    vacate_locked();
  }
};

namespace {

bool ping(RawConnection& raw) {
  return sqlite3_get_autocommit(raw.db) != 0 &&
         sqlite3_exec(raw.db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

Pool::Pool(ConnectOptions connect, PoolOptions options) : state_(std::make_unique<State>()) {
  if (options.max_connections == 0)
    throw AppError::database("a pool needs at least one connection");
  state_->connect = std::move(connect);
  state_->options = std::move(options);
}

Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::open(ConnectOptions connect, PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(connect), std::move(options)));
  // The first connection opens now: a wrong key or a missing file fails the open, not the
  // first repository call.
  { Connection first = pool->acquire(); }
  return pool;
}

Connection Pool::acquire() { return acquire_until(Clock::now() + state_->options.acquire_timeout); }

Connection Pool::acquire_until(Clock::time_point deadline) {
  State& s = *state_;
  const auto started = Clock::now();
  std::unique_ptr<RawConnection> raw;
  bool open_new = false;
  {
    std::unique_lock lock(s.mutex);
    if (s.closed) throw pool_closed_error();
    if (s.waiters.empty() && !s.idle.empty()) {
      raw = std::move(s.idle.back());
      s.idle.pop_back();
    } else if (s.waiters.empty() && s.total < s.options.max_connections) {
      ++s.total;
      open_new = true;
    } else {
      State::Waiter waiter;
      s.waiters.push_back(&waiter);
      while (!waiter.connection && !waiter.slot && !waiter.closed) {
        if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.connection &&
            !waiter.slot && !waiter.closed) {
          s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &waiter));
          util::count_pool_timeout();
          throw pool_timeout_error();
        }
      }
      if (waiter.closed) throw pool_closed_error();
      if (waiter.connection) {
        raw = std::move(waiter.connection);
      } else {
        open_new = true;
      }
    }
  }

  if (raw) {
    const auto now = Clock::now();
    if (s.expired(*raw, now) || (s.options.test_before_acquire && !ping(*raw))) {
      // Keep the place: replace the stale connection with a new one.
      raw.reset();
      open_new = true;
    }
  }
  if (open_new) {
    try {
      raw = detail::connect(s.connect);
      if (s.options.after_connect) {
        Connection view = Connection::Internal::borrowed(raw.get());
        s.options.after_connect(view);
      }
    } catch (...) {
      // Whatever the connect or the hook throws, the place reserved above must go back, or
      // the pool shrinks by one for good.
      raw.reset();
      s.vacate();
      throw;
    }
  }
  // A slow acquire means the pool is too small for its load or a connection is held too
  // long; it succeeded, so it is only worth a warning.
  const auto waited = Clock::now() - started;
  if (waited > s.options.slow_acquire_warning) {
    detail::pool_logger()->warn(
        "slow acquire of a pooled connection waited_ms={}",
        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return Connection::Internal::pooled(shared_from_this(), std::move(raw));
}

void Connection::Internal::give_back(Pool& pool, std::unique_ptr<RawConnection> raw) noexcept {
  Pool::State& s = *pool.state_;
  bool keep = true;
  if (s.options.after_release) {
    try {
      Connection view = borrowed(raw.get());
      keep = s.options.after_release(view);
    } catch (const AppError& error) {
      detail::pool_logger()->warn("after-release hook failed; connection closed class={}",
                                  app_error_kind(error));
      keep = false;
    }
  }
  const auto now = Clock::now();
  if (keep && now - raw->created_at >= s.options.max_lifetime) keep = false;
  if (keep) {
    std::lock_guard lock(s.mutex);
    if (!s.closed) {
      raw->idle_since = now;
      if (!s.waiters.empty()) {
        Pool::State::Waiter* first = s.waiters.front();
        s.waiters.pop_front();
        first->connection = std::move(raw);
        first->cv.notify_one();
      } else {
        s.idle.push_back(std::move(raw));
      }
      return;
    }
  }
  raw.reset();  // closes outside the lock
  s.vacate();
}

void Pool::close() {
  std::vector<std::unique_ptr<RawConnection>> idle;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      state_->closed = true;
      for (State::Waiter* waiter : state_->waiters) {
        waiter->closed = true;
        waiter->cv.notify_one();
      }
      state_->waiters.clear();
    }
    idle.swap(state_->idle);
    state_->total -= static_cast<std::uint32_t>(idle.size());
    state_->drained.notify_all();
  }
  idle.clear();
}

bool Pool::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool Pool::close_and_wait(Clock::time_point deadline) {
  close();
  std::unique_lock lock(state_->mutex);
  return state_->drained.wait_until(lock, deadline, [this] { return state_->total == 0; });
}

const PoolOptions& Pool::options() const noexcept { return state_->options; }
const ConnectOptions& Pool::connect_options() const noexcept { return state_->connect; }

std::uint32_t Pool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

std::uint32_t Pool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint32_t>(state_->idle.size());
}

std::uint32_t Pool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint32_t>(state_->waiters.size());
}

// ---- Busy handling ----

namespace {

thread_local std::optional<Clock::time_point> busy_episode_start;

int sqlite_busy_callback(void* context, int count) {
  return busy_handler(*static_cast<const std::uint64_t*>(context), count);
}

}  // namespace

int busy_handler(std::uint64_t budget_millis, int count) {
  const auto now = Clock::now();
  if (count == 0 || !busy_episode_start) busy_episode_start = now;
  const auto elapsed = now - *busy_episode_start;
  const auto budget = std::chrono::milliseconds(
      std::min<std::uint64_t>(budget_millis, static_cast<std::uint64_t>(INT64_MAX / 1'000'000)));
  if (elapsed >= budget) return 0;
  // Short steps while a lock is usually about to be freed, longer ones once the wait is
  // clearly a long write, so that a waiter neither spins nor oversleeps a released lock.
  std::chrono::microseconds step;
  if (elapsed < std::chrono::milliseconds(20)) {
    step = std::chrono::microseconds(250);
  } else if (elapsed < std::chrono::seconds(1)) {
    step = std::chrono::milliseconds(1);
  } else {
    step = std::chrono::milliseconds(5);
  }
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(budget - elapsed);
  std::this_thread::sleep_for(std::min(step, remaining));
  return 1;
}

void install_busy_handler(Connection& connection, std::chrono::milliseconds budget) {
  RawConnection* raw = Connection::Internal::raw(connection);
  raw->busy_budget_millis = busy_budget_millis(budget);
  const int rc = sqlite3_busy_handler(raw->db, sqlite_busy_callback, &raw->busy_budget_millis);
  if (rc != SQLITE_OK) {
    throw AppError::database("the SQLite busy handler could not be installed (code " +
                             std::to_string(rc) + ")");
  }
}

// ---- Returned connections ----

namespace {
std::atomic<std::uint64_t> orphaned_transactions{0};
}

bool rollback_returned_connection(Connection& connection) {
  if (!connection.in_transaction()) return true;
  // Whatever the rollback answers, the connection is closed below; a connection in an
  // unknown transaction state must never serve the next caller.
  sqlite3_exec(connection.native_handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  orphaned_transactions.fetch_add(1, std::memory_order_relaxed);
  detail::pool_logger()->warn(
      "a pooled database connection came back inside an open transaction; it was rolled back "
      "and closed");
  return false;
}

std::uint64_t orphaned_transaction_count() {
  return orphaned_transactions.load(std::memory_order_relaxed);
}

PoolOptions vault_pool_options(std::uint32_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  options.acquire_timeout = std::chrono::seconds(15);
  options.max_lifetime = std::chrono::seconds(1800);
  options.idle_timeout = std::chrono::seconds(600);
  options.test_before_acquire = true;
  options.after_connect = [](Connection& connection) {
    install_busy_handler(connection, BUSY_BUDGET);
  };
  options.after_release = rollback_returned_connection;
  return options;
}

// ---- Shutdown ----

void shutdown_pool(Pool& pool) {
  const auto deadline = Clock::now() + pool.options().acquire_timeout;
  std::optional<AppError> failure;
  std::vector<Connection> held;
  for (std::uint32_t i = 0; i < pool.options().max_connections; ++i) {
    if (Clock::now() >= deadline) {
      failure = AppError::io("SQLite pool shutdown could not acquire every connection");
      break;
    }
    try {
      held.push_back(pool.acquire_until(deadline));
    } catch (const AppError&) {
      failure = AppError::io("SQLite pool shutdown could not acquire every connection");
      break;
    }
  }
  pool.close();
  for (Connection& connection : held) {
    auto raw = Connection::Internal::detach(connection);
    try {
      detail::close_checked(std::move(raw));
    } catch (const AppError& error) {
      if (!failure)
        failure = AppError::io("SQLite pool connection close failed: " + error.message());
    }
    pool.state_->vacate();
  }
  if (!pool.close_and_wait(deadline) && !failure) {
    failure = AppError::io("SQLite pool shutdown did not finish");
  }
  if (failure) throw *failure;
}

std::shared_ptr<Pool> open_read_only_pool(const std::filesystem::path& file) {
  ConnectOptions connect;
  connect.file = file;
  connect.read_only = true;
  connect.create_if_missing = false;
  connect.busy_timeout = BUSY_BUDGET;
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::seconds(15);
  options.max_lifetime = std::chrono::seconds(1800);
  options.idle_timeout = std::chrono::seconds(600);
  options.test_before_acquire = true;
  return Pool::open(std::move(connect), std::move(options));
}

}  // namespace keldrin::db
