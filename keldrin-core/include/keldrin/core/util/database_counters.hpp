#pragma once
// Process-wide counters of database trouble, published on the host's metrics page:
//   busy_error_count()    kd_db_sqlite_busy_total    lock waits that gave up (SQLITE_BUSY or
//                                                    SQLITE_LOCKED, any extended form)
//   pool_timeout_count()  kd_db_pool_timeouts_total  pool acquisitions that timed out
// The third, kd_db_orphaned_transactions_total, is db::orphaned_transaction_count() beside
// the pool that counts it.
//
// The counters only grow. Thread safety: updated and read from any thread, one atomic
// operation each.

#include <cstdint>

namespace keldrin::util {

// Called by the database layer for every SQLite failure it turns into a DatabaseError: a
// busy or locked result (any extended form) adds 1 to the busy counter, other codes are
// left alone. It only counts; the warning comes from db::map_database_error at the call
// site, which knows where the failure happened and keeps the log from flooding.
void note_database_failure(int extended_code) noexcept;
// Called by the pool when an acquisition times out.
void count_pool_timeout() noexcept;

std::uint64_t busy_error_count() noexcept;
std::uint64_t pool_timeout_count() noexcept;

}  // namespace keldrin::util
