#pragma once
// One SQLCipher connection. Three ways to hold one:
//  - from a Pool (Pool::acquire): going out of scope hands it back to its pool, whose
//    after-release hook decides whether it is kept;
//  - standalone (Connection::open): closed when it goes away, or earlier by close(), which
//    reports a failed close;
//  - borrowed (inside pool hooks): a view that neither returns nor closes.
// A connection is used by one thread at a time; only interrupt() may be called from another.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/statement.hpp"

struct sqlite3;

namespace keldrin::db {

struct ConnectOptions;
class Pool;

namespace detail {
struct RawConnection;
}

class Connection {
 public:
  // Opens a connection of its own, outside any pool. Throws DatabaseError (or the error of
  // the SQLCipher check) and leaves nothing open.
  static Connection open(const ConnectOptions& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by semicolons (trigger bodies included), with no
  // parameters. Throws DatabaseError.
  void execute_batch(std::string_view sql);
  // Runs one statement that carries key material (ATTACH … KEY …) with the texts bound to
  // ?1, ?2, …: statement tracing is off while it runs, the copy of the SQL text is wiped, and
  // a failure's message is SQLite's error text, never the statement.
  void execute_secret(std::string_view sql,
                      std::initializer_list<std::string_view> text_arguments = {});

  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  // Prepares one statement, binds the arguments to ?1, ?2, …, runs it to the end and
  // answers the number of rows changed.
  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    Statement statement(*this, sql);
    statement.bind_all(args...);
    return statement.execute();
  }
  // The first column of the first row, or nullopt when there is no row.
  template <class T, class... A>
  std::optional<T> query_optional(std::string_view sql, const A&... args) {
    Statement statement(*this, sql);
    statement.bind_all(args...);
    if (!statement.step()) return std::nullopt;
    return statement.column<T>(0);
  }
  // The first column of the first row; no row throws DatabaseError kNoRowsText.
  template <class T, class... A>
  T query_one(std::string_view sql, const A&... args) {
    auto value = query_optional<T>(sql, args...);
    if (!value) throw AppError::database(std::string(kNoRowsText));
    return std::move(*value);
  }

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // A transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  // Makes a running statement stop with SQLITE_INTERRUPT. Safe from any thread.
  void interrupt();

  // Closes a standalone connection now. Throws DatabaseError with SQLite's text when the
  // close fails (the handle is released all the same). Pooled and borrowed connections are
  // not closed by this call.
  void close();

  sqlite3* native_handle() const noexcept;

  // Internal: used by Pool and its hooks.
  struct Internal;

 private:
  Connection() = default;
  void release() noexcept;

  detail::RawConnection* raw_ = nullptr;
  std::unique_ptr<detail::RawConnection> owned_;
  std::shared_ptr<Pool> pool_;
  friend struct Internal;
};

}  // namespace keldrin::db
