#include <spdlog/logger.h>

#include "keldrin/core/api/account_args.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/server/client_reports.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/route_frame.hpp"
#include "request_auth.hpp"

namespace keldrin::server {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_server::sign_in_routes");
}

constexpr std::string_view kSelfServiceEnrollment =
    "Two-factor enrollment is self-service: you can only enrol the account you are signed in "
    "as.";

void require_own_account(const Session& caller, const std::string& user_id) {
  // Byte for byte: no trimming or case folding may let one account enrol another.
  if (user_id.empty() || user_id != caller.user_id) {
    throw AppError::authorization(std::string(kSelfServiceEnrollment));
  }
}

}  // namespace

void register_sign_in_routes(RouteTable& table) {
  add_api_route(table, "authenticate", [](HostContext& host, JsonBody<api::AuthenticateArgs> body) {
    auto& args = body.value;
    // Without a user name the shared account of the simpler modes signs in.
    // Only a settings file that says so opens that door: a missing or unreadable
    // one counts as role-based, where a nameless sign-in means nothing.
    if (!args.username &&
        protective_access_control_mode(host) == config::AccessControlMode::RoleBased) {
      throw AppError::authentication("Incorrect password");
    }
    return host.service->authenticate_remote(std::move(args.username), std::move(args.password),
                                             std::move(args.totp_code), host.require_remote_mfa);
  });

  add_api_route(table, "whoami",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   const Request& request) {
                  api::WhoAmIResponse answer{
                      .user_id = caller.user_id,
                      .username = caller.username,
                      .role = caller.role,
                  };
                  try {
                    const auto effective = scope.service->refresh_session_settings(caller.user_id);
                    answer.keep_session_on_close = effective && effective->keep_session_on_close;
                  } catch (const AppError& failure) {
                    logger()->debug("keep-on-close unknown, answered false kind={}",
                                    error_kind_identifier(failure.kind()));
                  }
                  if (const auto token = bearer_token(request)) {
                    try {
                      auto connection = host.pool->acquire();
                      answer.session_age_secs = auth::session_age_secs(connection, *token);
                    } catch (const AppError& failure) {
                      logger()->debug("session age unknown, answered null kind={}",
                                      error_kind_identifier(failure.kind()));
                    }
                  }
                  return answer;
                });

  add_api_route(table, "get_session_permissions", [](HostContext& host, const Session& caller) {
    return auth::role_permissions_snapshot(*host.role_policy, caller.role);
  });

  add_api_route(table, "logout", [](HostContext& host, const Request& request) {
    if (const auto token = bearer_token(request)) {
      auto connection = host.pool->acquire();
      auth::delete_session_by_token(connection, *token);
    }
    return JsonNull{};
  });

  add_api_route(
      table, "verify_password_for",
      [](HostContext& host, const Session& caller, JsonBody<api::VerifyPasswordArgs> body) {
        // Only the caller's own password is ever checked; the body's user name plays no part.
        bool matched = false;
        {
          auto connection = host.pool->acquire();
          matched = auth::verify_user_password(connection, caller.user_id, body.value.password);
        }
        write_route_audit(host, caller,
                          RouteAuditEntry{
                              .action = "tag_system_unlock",
                              .entity_type = "system",
                              .details = matched ? "unlocked tag-structure editing"
                                                 : "failed to unlock tag-structure editing "
                                                   "(password rejected)",
                          });
        return matched;
      });

  // A workstation reports, at its next sign-in, a pinned host connection that had to change
  // while it was signed out. Limited per caller and workstation address.
  add_api_route(
      table, "report_client_pin_change",
      [limiter = table.reports.client_pin_change](HostContext& host, const Session& caller,
                                                  std::optional<PeerAddr> peer,
                                                  JsonBody<api::ReportClientPinChangeArgs> body) {
        auto& args = body.value;
        record_client_pin_change(host, *limiter, caller, peer ? peer->address : "",
                                 ClientPinChange{
                                     .reason = std::move(args.reason),
                                     .new_fingerprint = std::move(args.new_fingerprint),
                                     .previous_fingerprint = std::move(args.previous_fingerprint),
                                 });
        return JsonNull{};
      });

  add_api_route(table, "mfa_begin_enrollment",
                [](const RequestScope& scope, const Session& caller,
                   JsonBody<api::MfaBeginEnrollmentArgs> body) {
                  require_own_account(caller, body.value.user_id);
                  return scope.service->mfa_begin_enrollment(std::move(body.value.user_id));
                });

  add_api_route(table, "mfa_confirm_enrollment",
                [](const RequestScope& scope, const Session& caller,
                   JsonBody<api::MfaConfirmEnrollmentArgs> body) {
                  require_own_account(caller, body.value.user_id);
                  scope.service->mfa_confirm_enrollment(std::move(body.value.user_id),
                                                        std::move(body.value.code));
                  return JsonNull{};
                });

  add_api_route(table, "mfa_disable",
                [](HostContext& host, const RequestScope& scope, const Session& caller,
                   JsonBody<api::MfaDisableArgs> body) {
                  const std::string user_id = body.value.user_id;
                  // An unknown account skips the cover check; the operation reports it.
                  if (const auto role = load_target_user(host, user_id)) {
                    require_target_role_covered(host, caller, *role);
                  }
                  scope.service->mfa_disable(user_id);
                  if (host.on_account_changed) host.on_account_changed(user_id, std::nullopt);
                  return JsonNull{};
                });
}

}  // namespace keldrin::server
