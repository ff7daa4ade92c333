#include "keldrin/core/app_error.hpp"

#include <array>

#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin {
namespace {

struct KindInfo {
  const char* identifier;
  const char* name;
  // Prefix followed by the message, or the whole fixed sentence for kinds that show none.
  const char* text;
  bool carries_message;
  bool shows_message;
};

constexpr std::array<KindInfo, kErrorKindCount> kKinds = {{
    {"NotFound", "not_found", "Not found: ", true, true},
    {"ValidationError", "validation", "Validation error: ", true, true},
    {"DatabaseError", "database", "Database error: ", true, true},
    {"IoError", "io", "IO error: ", true, true},
    {"Conflict", "conflict", "Conflict: ", true, true},
    {"AuthenticationError", "authentication", "Authentication failed: ", true, true},
    {"MfaRequired", "mfa_required", "MFA code required", true, false},
    {"AuthorizationError", "authorization", "Not authorized: ", true, true},
    {"CryptoError", "cryptography", "Cryptography error: ", true, true},
    {"ContractMismatch", "contract_mismatch", "Contract version mismatch: ", true, true},
    {"ExecutionBlocked", "execution_blocked", "This file type cannot be opened for safety reasons",
     false, false},
    {"SessionExpired", "session_expired",
     "Your session has expired \xE2\x80\x94 please sign in again", false, false},
    {"SecondaryPasswordRequired", "secondary_password_required",
     "Secondary password required: ", true, true},
    {"OutcomeUnknown", "outcome_unknown", "Outcome unknown: ", true, true},
}};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

// Debug form of a string literal: quotes, backslashes and control characters escaped.
std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

AppError::AppError(ErrorKind kind, std::string message)
    : kind_(kind), message_(info(kind).carries_message ? std::move(message) : std::string()) {
  text_ = info(kind_).text;
  if (info(kind_).shows_message) text_ += message_;
}

bool AppError::carries_message() const noexcept { return info(kind_).carries_message; }

std::string AppError::text() const { return text_; }

std::string AppError::diagnostic() const {
  std::string out = info(kind_).identifier;
  if (carries_message()) out += "(" + quoted_literal(message_) + ")";
  return out;
}

namespace {

// The wire form of an error: its kind's identifier, and the message for kinds that carry one.
struct WireError {
  std::string type;
  std::optional<std::string> message;
};
KELDRIN_JSON_RECORD(WireError, "AppError", req("type", &WireError::type),
                    opt_skip("message", &WireError::message))

}  // namespace

std::string AppError::to_json() const {
  const WireError wire{info(kind_).identifier,
                       carries_message() ? std::optional<std::string>(message_) : std::nullopt};
  return json::to_json_text(wire);
}

const char* error_kind_name(ErrorKind kind) noexcept { return info(kind).name; }
const char* error_kind_identifier(ErrorKind kind) noexcept { return info(kind).identifier; }
const char* app_error_kind(const AppError& error) noexcept { return error_kind_name(error.kind()); }

std::optional<ErrorKind> error_kind_from_identifier(std::string_view identifier) noexcept {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (identifier == kKinds[i].identifier) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

std::optional<AppError> app_error_from_json(std::string_view json_text) {
  WireError wire;
  try {
    const json::Value v = json::parse(json_text);
    // Only the object form is an error; a positional array is not.
    if (v.type() != json::Type::Object) return std::nullopt;
    wire = json::from_value<WireError>(v);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  auto kind = error_kind_from_identifier(wire.type);
  if (!kind) return std::nullopt;
  if (!info(*kind).carries_message) return AppError(*kind, {});
  if (!wire.message) return std::nullopt;
  return AppError(*kind, std::move(*wire.message));
}

}  // namespace keldrin
