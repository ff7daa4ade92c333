#include "keldrin/core/db/database_error.hpp"

#include <fmt/format.h>

namespace keldrin::db {
namespace {

constexpr std::string_view kCodePrefix = "error returned from database: (code: ";

// SQLite primary result codes (the low byte of an extended code).
constexpr int kBusy = 5;
constexpr int kLocked = 6;
constexpr int kNotADatabase = 26;
constexpr int kConstraintPrimaryKey = 1555;
constexpr int kConstraintUnique = 2067;

}  // namespace

std::string database_error_text(int extended_code, std::string_view sqlite_message) {
  return fmt::format("{}{}) {}", kCodePrefix, extended_code, sqlite_message);
}

AppError database_error(int extended_code, std::string_view sqlite_message) {
  return AppError::database(database_error_text(extended_code, sqlite_message))
      .with_sqlite_code(extended_code);
}

AppError pool_timeout_error() {
  return AppError::database(std::string(kPoolTimeoutText)).with_detail(ErrorDetail::PoolTimeout);
}

AppError pool_closed_error() {
  return AppError::database(std::string(kPoolClosedText)).with_detail(ErrorDetail::PoolClosed);
}

std::optional<int> database_error_code(const AppError& error) {
  if (error.kind() != ErrorKind::DatabaseError) return std::nullopt;
  return error.sqlite_code();
}

bool is_busy(const AppError& error) {
  const auto code = database_error_code(error);
  return code && ((*code & 0xff) == kBusy || (*code & 0xff) == kLocked);
}

bool is_unique_violation(const AppError& error) {
  const auto code = database_error_code(error);
  return code && (*code == kConstraintUnique || *code == kConstraintPrimaryKey);
}

bool is_pool_timeout(const AppError& error) {
  return error.kind() == ErrorKind::DatabaseError && error.detail() == ErrorDetail::PoolTimeout;
}

bool is_not_a_database_error(const AppError& error) {
  // Of any kind: the opener reports a key that does not open the file as a CryptoError that
  // keeps the engine's code.
  const auto code = error.sqlite_code();
  return code && (*code & 0xff) == kNotADatabase;
}

}  // namespace keldrin::db
