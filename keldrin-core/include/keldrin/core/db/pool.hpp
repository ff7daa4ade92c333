#pragma once
// A bounded pool of SQLCipher connections, shared by std::shared_ptr between every
// repository of a process.
//
// Thread safety: a Pool is safe to use from any number of threads. Acquisition is first
// come, first served: a waiter is never overtaken by a later one, whether the connection it
// gets was returned, reopened after a discard, or newly opened.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"

namespace keldrin::db {

struct PoolOptions {
  std::uint32_t max_connections = 5;
  // Waiting for a connection longer than this fails with kPoolTimeoutText.
  std::chrono::milliseconds acquire_timeout{15'000};
  // An acquisition that took longer than this is logged as a warning.
  std::chrono::milliseconds slow_acquire_warning{2'000};
  // Connections older than this, or idle longer than that, are closed instead of reused.
  std::chrono::seconds max_lifetime{1'800};
  std::chrono::seconds idle_timeout{600};
  // Run a trivial statement on an idle connection before handing it out; a connection that
  // fails it is closed and another is taken.
  bool test_before_acquire = true;
  // Runs on every new connection before it is handed out; an exception fails that
  // acquisition and the connection is closed.
  std::function<void(Connection&)> after_connect;
  // Runs on every connection handed back; false discards (closes) it.
  std::function<bool(Connection&)> after_release;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and its first connection at once, so that a wrong key or a missing file
  // fails here. Throws the connection's error.
  static std::shared_ptr<Pool> open(ConnectOptions connect, PoolOptions options);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits up to the acquire time-out. Throws DatabaseError kPoolTimeoutText,
  // kPoolClosedText, or the error of opening a new connection.
  Connection acquire();
  Connection acquire_until(std::chrono::steady_clock::time_point deadline);

  // New acquisitions fail with kPoolClosedText and waiters are woken with it; idle
  // connections are closed now, connections in use when they come back.
  void close();
  bool is_closed() const;
  // Closes the idle connections; waits up to the deadline for the ones in use to come back.
  // Answers whether every connection was closed in time.
  bool close_and_wait(std::chrono::steady_clock::time_point deadline);

  const PoolOptions& options() const noexcept;
  const ConnectOptions& connect_options() const noexcept;
  // Open connections (in use and idle) and idle ones.
  std::uint32_t size() const;
  std::uint32_t idle_count() const;
  // Acquisitions queued for a connection now. The answer may be out of date at once; tests
  // use it to know that a thread has joined the queue before they go on.
  std::uint32_t waiting() const;

  struct State;

 private:
  explicit Pool(ConnectOptions connect, PoolOptions options);
  friend struct Connection::Internal;
  friend void shutdown_pool(Pool& pool);
  std::unique_ptr<State> state_;
};

// ---- The vault's pool hooks and pool-level operations ----

// Replaces the connection's busy time-out with busy_handler and the given budget. Throws
// DatabaseError "the SQLite busy handler could not be installed (code N)".
void install_busy_handler(Connection& connection, std::chrono::milliseconds budget);
// One call of SQLite's busy handler on the waiting thread: 1 to retry after a short sleep,
// 0 to give up once the budget is spent since this lock wait began (count 0).
int busy_handler(std::uint64_t budget_millis, int count);

// The after-release hook of the vault pool: keeps a connection in autocommit mode; rolls
// back, counts, logs and discards one that came back inside a transaction.
bool rollback_returned_connection(Connection& connection);
// Pooled connections that came back inside an open transaction, process-wide, never reset.
// Published as kd_db_orphaned_transactions_total.
std::uint64_t orphaned_transaction_count();

// The vault pool settings: at most max_connections, acquire time-out 15 s, lifetime 1800 s,
// idle 600 s, test before acquire, busy handler after connect, rollback on release.
PoolOptions vault_pool_options(std::uint32_t max_connections);

// Closes a pool in order: takes every connection through the pool's queue (so work in
// flight finishes first), closes them and the pool, all within the acquire time-out.
// Throws IoError "SQLite pool shutdown could not acquire every connection",
// "SQLite pool connection close failed: …" or "SQLite pool shutdown did not finish".
void shutdown_pool(Pool& pool);

// One read-only connection to a plaintext SQLite file: no key, busy time-out BUSY_BUDGET,
// no hooks, acquire time-out 15 s. Throws DatabaseError.
std::shared_ptr<Pool> open_read_only_pool(const std::filesystem::path& file);

}  // namespace keldrin::db
