#include "request_auth.hpp"

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/access_groups.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/service/request_operation_name.hpp"
#include "keldrin/core/service/scoped_service.hpp"
#include "keldrin/core/util/sha256.hpp"

namespace keldrin::server {
namespace {

using Clock = std::chrono::steady_clock;

AppError throttled(HostContext& context) {
  ++context.metrics->logins_throttled;
  return AppError::authentication(std::string(kThrottleMessage));
}

}  // namespace

std::optional<std::string> bearer_token(const Request& request) {
  auto value = request.header("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  if (value->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

void authenticate_request(HostContext& context, Request& request,
                          auth::SessionActivityBuffer* activity) {
  const std::string& path = request.path;
  if (path == "/metrics") {
    if (auto presented = request.header("x-kd-metrics-token")) {
      if (context.metrics_token && !context.metrics_token->empty() &&
          util::sha256_hex(*presented) == util::sha256_hex(*context.metrics_token)) {
        return;
      }
      if (!context.login_budget->try_spend(request.peer)) throw throttled(context);
      throw AppError::authentication("invalid metrics token");
    }
  }
  if (path == "/api/authenticate") {
    // Sign-in checks the password itself; here only its rate per address is bounded.
    if (!context.login_budget->try_spend(request.peer)) throw throttled(context);
    return;
  }
  const auto token = bearer_token(request);
  if (!token) throw AppError::authentication(std::string(kInvalidSessionMessage));
  const bool peek = request.header("x-kd-session-touch") == std::optional<std::string_view>("peek");
  const auto started = Clock::now();
  auto identity = auth::validate(*context.pool, *token, auth::SessionPolicy{}, activity, peek);
  context.metrics->session_validation.observe(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
  if (!identity) throw AppError::authentication(std::string(kInvalidSessionMessage));
  ++context.metrics->sessions_validated;

  if (path == "/api/rename_username" || path == "/api/verify_password_for") {
    // Bounded per address and per account, so neither many addresses against one account
    // nor one address against many accounts gets more tries.
    if (!context.login_budget->try_spend_two_level(request.peer)) throw throttled(context);
    if (!context.account_budget->try_spend_two_level("user:" + identity->user_id)) {
      throw throttled(context);
    }
  }

  const std::string operation = service::request_operation_name(path);
  if (!auth::permission_allows(*context.role_policy, identity->role, operation)) {
    AppError refusal = AppError::authorization("role '" + identity->role +
                                               "' is not permitted to perform '" + operation + "'");
    try {
      audit::log_action(*context.pool,
                        audit::NewAuditEntry{
                            .action = "access_denied",
                            .entity_type = "system",
                            .user_id = identity->user_id,
                            .username = identity->username,
                            .details = "denied '" + operation + "': " + refusal.text(),
                        });
    } catch (const std::exception&) {
      // The refusal stands whether or not it could be recorded.
    }
    throw refusal;
  }

  auto scope = auth::resolve_access_scope(
      *context.role_policy, identity->user_id, identity->role,
      [&] { return auth::group_ids_of_user(*context.pool, identity->user_id); });
  RequestScope request_scope;
  request_scope.pool = context.pool;
  if (scope.is_unrestricted()) {
    request_scope.service = context.service;
  } else {
    if (!context.scoped_service) {
      throw AppError::authorization(
          "This action is not available to an account restricted to access groups.");
    }
    request_scope.access_groups = scope.group_ids();
    request_scope.service = context.scoped_service(scope);
  }
  request.scope = std::move(request_scope);
  request.session = Session{identity->user_id, identity->username, identity->role};
}

std::function<std::shared_ptr<const service::ClinicService>(const auth::CallerScope&)>
scoped_service_over(std::shared_ptr<const service::ClinicService> service,
                    std::shared_ptr<db::Pool> pool) {
  return [service = std::move(service), pool = std::move(pool)](const auth::CallerScope& scope) {
    return service::scope_service_for_request(service, pool, scope);
  };
}

}  // namespace keldrin::server
