#include "keldrin/server/route_frame.hpp"

#include <spdlog/logger.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::server {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "application/json" and the "+json" suffix types ("application/problem+json"), with any
// parameters: what clients of JSON interfaces send.
bool is_json_content_type(std::string_view value) {
  const auto semicolon = value.find(';');
  const std::string_view essence = trim_spaces(value.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals_ascii(type, "application")) return false;
  if (iequals_ascii(subtype, "json")) return true;
  return subtype.size() > 5 && iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

[[noreturn]] void missing_extension(std::string_view type) {
  throw InputRejection(500, std::string(kMissingExtensionPrefix) + std::string(type));
}

}  // namespace

InputRejection::InputRejection(int status, std::string text)
    : std::runtime_error(std::move(text)), status_(status) {}

const RequestScope& scope_input(const Request& request) {
  if (!request.scope) missing_extension("RequestScope");
  return *request.scope;
}

const Session& session_input(const Request& request) {
  if (!request.session) missing_extension("Session");
  return *request.session;
}

PeerAddr peer_input(const Request& request) {
  if (request.peer.empty()) missing_extension("PeerAddr");
  return PeerAddr{request.peer};
}

std::optional<PeerAddr> optional_peer_input(const Request& request) {
  if (request.peer.empty()) return std::nullopt;
  return PeerAddr{request.peer};
}

namespace detail {

void require_json_content_type(const Request& request) {
  const auto value = request.header("content-type");
  if (!value || !is_json_content_type(*value)) {
    throw InputRejection(415, std::string(kJsonContentTypeRejection));
  }
}

void reject_body(const json::ReadError& failure) {
  if (failure.is_syntax()) {
    throw InputRejection(400, std::string(kJsonSyntaxPrefix) + failure.message());
  }
  throw InputRejection(422, std::string(kJsonDataPrefix) + failure.message());
}

void trace_rejection(int status) {
  util::get_logger("keldrin_server::route_frame")
      ->trace("rejecting request status={} kind={}", status,
              status == 415   ? "content_type"
              : status == 422 ? "json_data"
              : status == 400 ? "json_syntax"
              : status == 413 ? "body_too_large"
                              : "missing_extension");
}

}  // namespace detail

config::AccessControlMode access_control_mode(const HostContext& host) {
  return config::access_control_mode_from_settings(host.data_folder);
}

config::AccessControlMode protective_access_control_mode(const HostContext& host) {
  auto settings = config::read_settings_file(host.data_folder);
  if (!settings) return config::AccessControlMode::RoleBased;
  return config::settings_access(*settings).access_control_mode;
}

void require_role_based_access(const HostContext& host, std::string_view phrase) {
  auth::require_role_based_access(access_control_mode(host), phrase);
}

void require_target_role_covered(const HostContext& host, const Session& caller,
                                 std::string_view target_role) {
  auth::require_permission_if_role_based(protective_access_control_mode(host), *host.role_policy,
                                         caller.role, target_role);
}

}  // namespace keldrin::server
