#pragma once
// The one error type of the system. Every failure that crosses a module boundary is an
// AppError: a kind that callers branch on and, for most kinds, one message.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keldrin {

// Declaration order is fixed: it is the order of the kind-name table that logs and
// metrics rely on.
enum class ErrorKind {
  NotFound,
  ValidationError,
  DatabaseError,
  IoError,
  Conflict,
  AuthenticationError,
  MfaRequired,
  AuthorizationError,
  CryptoError,
  ContractMismatch,
  ExecutionBlocked,
  SessionExpired,
  SecondaryPasswordRequired,
  OutcomeUnknown,
};

inline constexpr int kErrorKindCount = 14;

// The outcomes callers branch on beyond the kind. They travel with the error in the process
// and never reach its text or wire forms, so two errors that read alike may differ here
// and an error read back from the wire has none: a caller tests the detail, never the text.
enum class ErrorDetail : std::uint8_t {
  None,
  PoolTimeout,      // the connection pool's acquire waited out its time-out
  PoolClosed,       // an acquire on a pool that was shut down
  WrongPassphrase,  // the passphrase does not open the backup
  RecoveryPending,  // an interrupted access-control switch must be finished first
  TreeTooDeep,      // the change would leave the tag tree deeper than it may be
  HeaderTooLarge,   // a backup's header would pass its size limit (a differential falls back)
  NotVerified,      // a backup was written but did not verify, so it was removed
};

class AppError : public std::exception {
 public:
  // Bare kinds (ExecutionBlocked, SessionExpired) ignore the message.
  AppError(ErrorKind kind, std::string message);

  static AppError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static AppError validation(std::string m) { return {ErrorKind::ValidationError, std::move(m)}; }
  static AppError database(std::string m) { return {ErrorKind::DatabaseError, std::move(m)}; }
  static AppError io(std::string m) { return {ErrorKind::IoError, std::move(m)}; }
  static AppError conflict(std::string m) { return {ErrorKind::Conflict, std::move(m)}; }
  static AppError authentication(std::string m) {
    return {ErrorKind::AuthenticationError, std::move(m)};
  }
  static AppError mfa_required(std::string m) { return {ErrorKind::MfaRequired, std::move(m)}; }
  static AppError authorization(std::string m) {
    return {ErrorKind::AuthorizationError, std::move(m)};
  }
  static AppError crypto(std::string m) { return {ErrorKind::CryptoError, std::move(m)}; }
  static AppError contract_mismatch(std::string m) {
    return {ErrorKind::ContractMismatch, std::move(m)};
  }
  static AppError execution_blocked() { return {ErrorKind::ExecutionBlocked, {}}; }
  static AppError session_expired() { return {ErrorKind::SessionExpired, {}}; }
  static AppError secondary_password_required(std::string m) {
    return {ErrorKind::SecondaryPasswordRequired, std::move(m)};
  }
  static AppError outcome_unknown(std::string m) {
    return {ErrorKind::OutcomeUnknown, std::move(m)};
  }

  ErrorKind kind() const noexcept { return kind_; }
  ErrorDetail detail() const noexcept { return detail_; }
  // The extended SQLite result code of a failure that came from the database engine.
  std::optional<int> sqlite_code() const noexcept { return sqlite_code_; }

  // This error marked with a detail or the engine's code; kind and message unchanged.
  AppError with_detail(ErrorDetail detail) && noexcept {
    detail_ = detail;
    return std::move(*this);
  }
  AppError with_sqlite_code(int code) && noexcept {
    sqlite_code_ = code;
    return std::move(*this);
  }
  // Keeps the detail and code of `cause`, whose failure this error reports in other words
  // ("Migration error: " in front, or another kind), so callers still tell it apart.
  AppError with_details_of(const AppError& cause) && noexcept {
    detail_ = cause.detail_;
    sqlite_code_ = cause.sqlite_code_;
    return std::move(*this);
  }
  // Empty for the bare kinds.
  const std::string& message() const noexcept { return message_; }
  bool carries_message() const noexcept;

  // "Not found: <message>", the fixed sentence for bare kinds and MfaRequired.
  std::string text() const;
  // NotFound("…") with the message as an escaped string literal; the bare identifier otherwise.
  std::string diagnostic() const;
  // {"type":"NotFound","message":"…"}; bare kinds write `type` alone.
  std::string to_json() const;

  const char* what() const noexcept override { return text_.c_str(); }

  // Equal as the user and the wire see them: kind and message.
  bool operator==(const AppError& other) const noexcept {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  ErrorKind kind_;
  ErrorDetail detail_ = ErrorDetail::None;
  std::optional<int> sqlite_code_;
  std::string message_;
  std::string text_;
};

// snake_case kind name for logs and metrics ("not_found", …).
const char* app_error_kind(const AppError& error) noexcept;
const char* error_kind_name(ErrorKind kind) noexcept;
// CamelCase identifier used on the wire ("NotFound", …).
const char* error_kind_identifier(ErrorKind kind) noexcept;
std::optional<ErrorKind> error_kind_from_identifier(std::string_view identifier) noexcept;

// Reads the wire form. Anything that is not exactly an AppError object gives nullopt.
std::optional<AppError> app_error_from_json(std::string_view json_text);

// The debug form of a text: in double quotes, with quotes, backslashes and control characters
// escaped ("a\"b\n", "\u{1b}").
std::string quoted_literal(std::string_view s);

}  // namespace keldrin
