#pragma once
// Private to the database module: the only place besides its .cpp files that sees SQLCipher's
// header. SQLITE_HAS_CODEC comes from the build, so sqlite3_key below is declared; calling it
// makes a link against plain SQLite fail instead of silently writing plaintext.

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connect_options.hpp"

#ifndef SQLITE_HAS_CODEC
#error "the database layer must be built against SQLCipher with SQLITE_HAS_CODEC defined"
#endif

namespace keldrin::db::detail {

struct RawConnection {
  sqlite3* db = nullptr;
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point idle_since{};
  // Read by the busy handler through its user pointer; must stay at a stable address.
  std::uint64_t busy_budget_millis = 0;
  bool trace = false;

  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Closes without reporting; use close_checked to learn about a failed close.
  ~RawConnection();
};

// The DatabaseError of the last failure on db (extended code and SQLite's text), or of rc
// alone when there is no handle.
AppError error_from(sqlite3* db, int rc);

// Opens and configures one connection: open (path as a path, never a URI), extended codes,
// busy time-out, key, the SQLCipher check, the pragmas, statement tracing.
std::unique_ptr<RawConnection> connect(const ConnectOptions& options);

// Closes and answers SQLite's error, if any. The handle is released in every case.
void close_checked(std::unique_ptr<RawConnection> raw);

void set_tracing(RawConnection& raw, bool on);

}  // namespace keldrin::db::detail
