#pragma once
// The one error type of the system. Every failure that crosses a module boundary is an
// AppError: a kind that callers branch on and, for most kinds, one message.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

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

class AppError : public std::exception {
 public:
  // Bare kinds (ExecutionBlocked, SessionExpired) ignore the message.
  AppError(ErrorKind kind, std::string message);

  static AppError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static AppError validation(std::string m) { return {ErrorKind::ValidationError, std::move(m)}; }
  static AppError database(std::string m) { return {ErrorKind::DatabaseError, std::move(m)}; }
  static AppError io(std::string m) { return {ErrorKind::IoError, std::move(m)}; }
  static AppError conflict(std::string m) { return {ErrorKind::Conflict, std::move(m)}; }
  static AppError authentication(std::string m) { return {ErrorKind::AuthenticationError, std::move(m)}; }
  static AppError mfa_required(std::string m) { return {ErrorKind::MfaRequired, std::move(m)}; }
  static AppError authorization(std::string m) { return {ErrorKind::AuthorizationError, std::move(m)}; }
  static AppError crypto(std::string m) { return {ErrorKind::CryptoError, std::move(m)}; }
  static AppError contract_mismatch(std::string m) { return {ErrorKind::ContractMismatch, std::move(m)}; }
  static AppError execution_blocked() { return {ErrorKind::ExecutionBlocked, {}}; }
  static AppError session_expired() { return {ErrorKind::SessionExpired, {}}; }
  static AppError secondary_password_required(std::string m) {
    return {ErrorKind::SecondaryPasswordRequired, std::move(m)};
  }
  static AppError outcome_unknown(std::string m) { return {ErrorKind::OutcomeUnknown, std::move(m)}; }

  ErrorKind kind() const noexcept { return kind_; }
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

  bool operator==(const AppError& other) const noexcept {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  ErrorKind kind_;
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

}  // namespace keldrin
