// Connections, statements and transactions over SQLCipher's C API.

#include "keldrin/core/db/connection.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/connection_internal.hpp"
#include "db/db_log.hpp"
#include "db/sqlite_internal.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/database_counters.hpp"

namespace keldrin::db {
namespace detail {

RawConnection::~RawConnection() {
  if (db != nullptr) sqlite3_close_v2(db);
}

AppError error_from(sqlite3* db, int rc) {
  if (db != nullptr) {
    const int code = sqlite3_extended_errcode(db);
    // After a failed sqlite3_exec or open the handle's code is the failure's; a code of 0
    // would mean the handle no longer describes it, so fall back on rc.
    if (code != SQLITE_OK) {
      util::note_database_failure(code);
      return database_error(code, sqlite3_errmsg(db));
    }
  }
  util::note_database_failure(rc);
  return database_error(rc, sqlite3_errstr(rc));
}

namespace {

int trace_callback(unsigned kind, void* context, void* p, void* x) {
  auto* raw = static_cast<RawConnection*>(context);
  if (kind != SQLITE_TRACE_STMT || !raw->trace) return 0;
  const char* text = static_cast<const char*>(x);
  // Statements inside triggers arrive as "-- comment" lines; the outer statement was traced.
  if (text != nullptr && std::strncmp(text, "--", 2) == 0) return 0;
  // The unexpanded text: bound values (keys, patient data) never reach the trace.
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  trace_logger()->debug("statement sql={}", sql != nullptr ? sql : "");
  return 0;
}

// SQLCipher writes decryption failures ("hmac check failed for pgno=1") to stderr by default.
// A wrong key already reaches the caller as an error of its own, so its log goes to the
// platform's device log, which on Linux discards it. The setting is process-wide.
void quiet_sqlcipher_log(sqlite3* db) {
  static std::once_flag once;
  std::call_once(once, [db] {
    sqlite3_exec(db, "PRAGMA cipher_log = device", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
  });
}

void apply_key(sqlite3* db, const Key32& key) {
  // SQLCipher's raw-key form x'<64 hex digits>': the bytes are the key, no derivation. It
  // goes through sqlite3_key, never through SQL text, so no trace or log can show it.
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 67> literal{};
  literal[0] = 'x';
  literal[1] = '\'';
  for (std::size_t i = 0; i < Key32::kSize; ++i) {
    literal[2 + 2 * i] = kHex[key.data()[i] >> 4];
    literal[3 + 2 * i] = kHex[key.data()[i] & 0x0f];
  }
  literal[66] = '\'';
  const int rc = sqlite3_key(db, literal.data(), static_cast<int>(literal.size()));
  OPENSSL_cleanse(literal.data(), literal.size());
  if (rc != SQLITE_OK) throw error_from(db, rc);
}

// Plain SQLite ignores the key and writes plaintext without a word; only SQLCipher answers
// this pragma.
void require_sqlcipher(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw error_from(db, rc);
  rc = sqlite3_step(stmt);
  const bool answered = rc == SQLITE_ROW && sqlite3_column_bytes(stmt, 0) > 0;
  sqlite3_finalize(stmt);
  if (!answered) {
    throw AppError::database(
        "the linked SQLite library is not SQLCipher (PRAGMA cipher_version gave no answer); "
        "refusing to use the database");
  }
}

bool plain_pragma_text(std::string_view text) {
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return !text.empty();
}

}  // namespace

void set_tracing(RawConnection& raw, bool on) { raw.trace = on; }

std::unique_ptr<RawConnection> connect(const ConnectOptions& options) {
  auto raw = std::make_unique<RawConnection>();
  // An absolute path can never be mistaken for ":memory:" or a "file:" URI; the URI flag
  // stays off, so "?" and "mode=memory" in a folder name are plain characters.
  std::string name;
  if (options.in_memory) {
    name = ":memory:";
  } else {
    if (options.file.empty()) throw AppError::database("no database file was given");
    name = std::filesystem::absolute(options.file).string();
  }
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create_if_missing || options.in_memory) flags |= SQLITE_OPEN_CREATE;
  }
  const int rc = sqlite3_open_v2(name.c_str(), &raw->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    AppError error = error_from(raw->db, rc);
    throw error;  // raw closes the handle
  }
  sqlite3_extended_result_codes(raw->db, 1);
  // The busy time-out is in force before the first pragma, so that they too wait for locks.
  sqlite3_busy_timeout(raw->db,
                       static_cast<int>(std::min<std::int64_t>(options.busy_timeout.count(),
                                                               std::numeric_limits<int>::max())));
  quiet_sqlcipher_log(raw->db);
  if (options.key) apply_key(raw->db, *options.key);
  require_sqlcipher(raw->db);
  for (const auto& pragma : options.pragmas) {
    if (!plain_pragma_text(pragma.name) || !plain_pragma_text(pragma.value)) {
      throw AppError::database("invalid pragma setting " + pragma.name);
    }
    const std::string sql = "PRAGMA " + pragma.name + " = " + pragma.value;
    // Switching the journal mode takes an exclusive lock without consulting the busy
    // handler, so several programs opening one new database at once can get SQLITE_BUSY
    // here at once; wait for the others within the busy budget like any other lock.
    const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
    int prc = sqlite3_exec(raw->db, sql.c_str(), nullptr, nullptr, nullptr);
    while ((prc & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      prc = sqlite3_exec(raw->db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (prc != SQLITE_OK) throw error_from(raw->db, prc);
  }
  raw->trace = options.trace_statements;
  sqlite3_trace_v2(raw->db, SQLITE_TRACE_STMT, trace_callback, raw.get());
  raw->created_at = std::chrono::steady_clock::now();
  raw->idle_since = raw->created_at;
  return raw;
}

void close_checked(std::unique_ptr<RawConnection> raw) {
  if (!raw || raw->db == nullptr) return;
  sqlite3* db = raw->db;
  raw->db = nullptr;
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    AppError error = error_from(db, rc);
    // Statements still open keep the handle busy; let SQLite free it when they go.
    sqlite3_close_v2(db);
    throw error;
  }
}

}  // namespace detail

// ---- Statement ----

Statement::Statement(Connection& connection, std::string_view sql) {
  sqlite3* db = connection.native_handle();
  if (db == nullptr) throw AppError::database("the connection is closed");
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt_, &tail);
  if (rc != SQLITE_OK) {
    AppError error = detail::error_from(db, rc);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw error;
  }
  if (stmt_ == nullptr) throw AppError::database("the statement text holds no statement");
  const char* end = sql.data() + sql.size();
  for (const char* p = tail; p != nullptr && p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw AppError::database("the statement text holds more than one statement");
    }
  }
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
void check_bind(sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK) throw detail::error_from(sqlite3_db_handle(stmt), rc);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(stmt_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check_bind(stmt_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer; an empty text is still a text.
  const char* data = text.data() ? text.data() : "";
  check_bind(stmt_,
             sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob is still a blob, not NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  check_bind(stmt_, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(stmt_, sqlite3_bind_null(stmt_, index));
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::parameter_index(std::string_view name) const {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) throw AppError::database("the statement has no parameter named " + key);
  return index;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw detail::error_from(sqlite3_db_handle(stmt_), rc);
}

std::int64_t Statement::execute() {
  while (step()) {
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}
Statement::ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}
bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}
std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

void Statement::check_not_null(int column) const {
  if (is_null(column)) {
    throw AppError::database("unexpected NULL in column " + column_name(column));
  }
}

// ---- Connection ----

Connection Connection::open(const ConnectOptions& options) {
  return Internal::standalone(detail::connect(options));
}

Connection Connection::Internal::standalone(std::unique_ptr<detail::RawConnection> raw) {
  Connection connection;
  connection.raw_ = raw.get();
  connection.owned_ = std::move(raw);
  return connection;
}

Connection Connection::Internal::borrowed(detail::RawConnection* raw) {
  Connection connection;
  connection.raw_ = raw;
  return connection;
}

Connection Connection::Internal::pooled(std::shared_ptr<Pool> pool,
                                        std::unique_ptr<detail::RawConnection> raw) {
  Connection connection;
  connection.raw_ = raw.get();
  connection.owned_ = std::move(raw);
  connection.pool_ = std::move(pool);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : raw_(other.raw_), owned_(std::move(other.owned_)), pool_(std::move(other.pool_)) {
  other.raw_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    raw_ = other.raw_;
    owned_ = std::move(other.owned_);
    pool_ = std::move(other.pool_);
    other.raw_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (pool_ && owned_) {
    auto pool = std::move(pool_);
    Internal::give_back(*pool, std::move(owned_));
  }
  owned_.reset();
  pool_.reset();
  raw_ = nullptr;
}

sqlite3* Connection::native_handle() const noexcept { return raw_ != nullptr ? raw_->db : nullptr; }

void Connection::execute_batch(std::string_view sql) {
  sqlite3* db = native_handle();
  if (db == nullptr) throw AppError::database("the connection is closed");
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw detail::error_from(db, rc);
}

void Connection::execute_secret(std::string_view sql,
                                std::initializer_list<std::string_view> text_arguments) {
  sqlite3* db = native_handle();
  if (db == nullptr) throw AppError::database("the connection is closed");
  const bool traced = raw_->trace;
  raw_->trace = false;
  std::string text(sql);
  std::optional<AppError> failure;
  {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr);
    int index = 0;
    for (std::string_view argument : text_arguments) {
      if (rc != SQLITE_OK) break;
      rc = sqlite3_bind_text64(stmt, ++index, argument.data(), argument.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) failure = detail::error_from(db, rc);
    sqlite3_finalize(stmt);
  }
  OPENSSL_cleanse(text.data(), text.size());
  raw_->trace = traced;
  if (failure) throw *failure;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(native_handle()); }
std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(native_handle());
}
bool Connection::in_transaction() const { return sqlite3_get_autocommit(native_handle()) == 0; }
void Connection::interrupt() {
  if (sqlite3* db = native_handle()) sqlite3_interrupt(db);
}

void Connection::close() {
  if (pool_ || !owned_) return;
  raw_ = nullptr;
  detail::close_checked(std::move(owned_));
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, TransactionBehavior behavior)
    : connection_(connection) {
  connection_.execute_batch(behavior == TransactionBehavior::Immediate ? "BEGIN IMMEDIATE"
                                                                       : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    rollback();
  } catch (const AppError& error) {
    detail::pool_logger()->warn("transaction rollback on scope exit failed class={}",
                                app_error_kind(error));
  }
}

void Transaction::commit() {
  if (!open_) throw AppError::database("the transaction has already ended");
  connection_.execute_batch("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // SQLite may already have rolled back (a failed statement under some errors); rolling back
  // again would only report "no transaction is active".
  if (!connection_.in_transaction()) return;
  connection_.execute_batch("ROLLBACK");
}

}  // namespace keldrin::db
