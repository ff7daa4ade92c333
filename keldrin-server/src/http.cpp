#include "keldrin/server/http.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "keldrin/core/app_error.hpp"

namespace keldrin::server {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Texts of the restore machinery that tell the clinic to stay closed; they must reach the
// user word for word although they travel as I/O errors.
constexpr std::array<std::string_view, 4> kRestoreStateTexts = {
    "The clinic restore completed, but restore replay remains armed, so Keldrin refuses to open "
    "the clinic. Do not use or modify the clinic, and do not restart Keldrin. Preserve the "
    "Keldrin data folder and the original backup, then contact support.",
    "A restore is waiting to be applied, but Keldrin could not read its restore marker or its "
    "staged data's completion token, so it refuses to open the clinic until it can. Nothing has "
    "been changed. Close any antivirus, backup or file-sync tool that scans the Keldrin data "
    "folder, then restart Keldrin. If this message returns after a restart, contact support and "
    "do not delete anything.",
    "The clinic restore did not finish securing restored data. Restore recovery remains armed, "
    "so Keldrin refuses to open the clinic. Do not use or modify the clinic. Preserve the Keldrin "
    "data folder and the original backup. Close any backup, sync, or antivirus tool that may be "
    "holding Keldrin files, then start Keldrin again so recovery can finish safely. If this "
    "message returns after a restart, contact support before retrying recovery.",
    "The clinic restore did not reach a safe terminal state. Restore recovery or replay may "
    "remain armed, so Keldrin refuses to open the clinic. Do not use or modify the clinic. "
    "Preserve the Keldrin data folder and every available backup. Close any backup, sync, or "
    "antivirus tool that may be holding Keldrin files, then start Keldrin again so recovery can "
    "retry safely. If this message returns after a restart, contact support before retrying "
    "recovery.",
};

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::ValidationError:
      return 400;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::AuthenticationError:
      return 401;
    case ErrorKind::MfaRequired:
      return 401;
    case ErrorKind::AuthorizationError:
      return 403;
    case ErrorKind::ContractMismatch:
      return 400;
    case ErrorKind::ExecutionBlocked:
      return 403;
    case ErrorKind::SessionExpired:
      return 401;
    case ErrorKind::SecondaryPasswordRequired:
      return 403;
    default:
      return 500;
  }
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Response Response::json(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

Response Response::text(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

Response app_error_into_response(const AppError& error) {
  const int status = status_for(error.kind());
  auto redacted = [&](ErrorKind kind) {
    spdlog::error("internal server error (detail redacted) kind={}", error_kind_identifier(kind));
    return Response::json(status, AppError(kind, "internal server error").to_json());
  };
  switch (error.kind()) {
    case ErrorKind::DatabaseError:
    case ErrorKind::CryptoError:
      return redacted(error.kind());
    case ErrorKind::IoError:
      for (auto text : kRestoreStateTexts) {
        if (error.message() == text) {
          spdlog::error("restore completed with replay recovery still armed kind=IoError");
          return Response::json(status, error.to_json());
        }
      }
      return redacted(ErrorKind::IoError);
    case ErrorKind::OutcomeUnknown:
      return redacted(ErrorKind::IoError);
    default:
      return Response::json(status, error.to_json());
  }
}

}  // namespace keldrin::server
