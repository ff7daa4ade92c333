#include "keldrin/core/db/database_error.hpp"

#include <charconv>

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
  return AppError::database(database_error_text(extended_code, sqlite_message));
}

std::optional<int> database_error_code(const AppError& error) {
  if (error.kind() != ErrorKind::DatabaseError) return std::nullopt;
  const std::string& message = error.message();
  const auto at = message.find(kCodePrefix);
  if (at == std::string::npos) return std::nullopt;
  const char* first = message.data() + at + kCodePrefix.size();
  const char* last = message.data() + message.size();
  int code = 0;
  const auto [end, ec] = std::from_chars(first, last, code);
  if (ec != std::errc() || end == last || *end != ')') return std::nullopt;
  return code;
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
  // Exactly the pool's own text: a message that merely mentions it is some other failure.
  return error.kind() == ErrorKind::DatabaseError && error.message() == kPoolTimeoutText;
}

bool is_not_a_database_error(const AppError& error) {
  const auto code = database_error_code(error);
  if (code && (*code & 0xff) == kNotADatabase) return true;
  return error.message().find("file is not a database") != std::string::npos;
}

}  // namespace keldrin::db
