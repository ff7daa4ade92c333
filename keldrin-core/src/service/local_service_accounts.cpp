// User accounts, roles, sign-in with two-factor codes, and access groups. The rules live in
// the accounts subsystem; these bodies add what only the service can know: the keep-on-close
// default of this workstation, the live role policy it holds, and the session a call acts for.

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/access_groups.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/roles.hpp"
#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/auth/sign_in.hpp"
#include "keldrin/core/auth/totp.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/acting_session.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::service {
namespace {

constexpr std::string_view kTotpIssuer = "Keldrin";
constexpr std::string_view kAlreadyEnrolledMessage =
    "Two-factor authentication is already enabled; disable it before re-enrolling.";
constexpr std::string_view kNoPendingEnrollmentMessage = "No pending MFA enrollment to confirm";

const ActingSession& require_acting_session() {
  const ActingSession* acting = current_acting_session();
  if (acting == nullptr) throw AppError::authorization(kNoActingSessionMessage);
  return *acting;
}

// Giving an account a role is granting every permission of that role: only a session whose
// own role holds all of them may do it, as only such a session may grant them to a role.
void check_role_grantable(const auth::RolePolicy& policy, std::string_view role) {
  const ActingSession& acting = require_acting_session();
  if (!auth::role_holds_all_permissions_of(policy, acting.role_id, role)) {
    throw AppError::authorization(kRoleGrantRefusedMessage);
  }
}

// Membership decides reach: cached scopes go whatever the outcome of a membership change, so
// none outlives it.
struct InvalidateScopesOnExit {
  auth::RolePolicy& policy;
  ~InvalidateScopesOnExit() { policy.invalidate_access_scopes(); }
};

void audit_best_effort(db::Pool& pool, audit::NewAuditEntry entry) {
  try {
    audit::log_action(pool, entry);
  } catch (const AppError&) {
    // log_action has logged it; the change it records is already committed.
  }
}

// The listed fields of an account row (a full row or a list row).
template <class Row>
records::UserSummary summary_of(const Row& row) {
  records::UserSummary summary;
  summary.id = row.id;
  summary.username = row.username;
  summary.role = row.role;
  summary.created_at = row.created_at;
  summary.updated_at = row.updated_at;
  summary.mfa_enabled = row.mfa_enabled;
  return summary;
}

}  // namespace

// ---- Accounts ------------------------------------------------------------------------------

std::vector<records::UserSummary> LocalService::list_users() const {
  db::Connection connection = pool().acquire();
  const std::vector<auth::UserListRow> rows = auth::list_user_rows(connection);
  const auth::EffectiveSettingsMap settings = auth::effective_session_settings(
      connection, auth::SessionSettingsScope::all(), session_policy_switch());
  std::vector<records::UserSummary> users;
  users.reserve(rows.size());
  for (const auto& row : rows) {
    records::UserSummary summary = summary_of(row);
    if (const auto found = settings.find(row.id); found != settings.end()) {
      summary.session_settings = found->second.account_settings;
      summary.effective_session_settings = found->second;
    }
    users.push_back(std::move(summary));
  }
  return users;
}

records::UserSummary LocalService::create_user(std::string username, std::string password,
                                               std::string role,
                                               records::SessionSettings session_settings) const {
  check_role_grantable(role_policy(), role);
  const auth::UserRow row = auth::create_user_with_session_settings(
      pool(), auth::NewUser{std::move(username), std::move(password), std::move(role)},
      session_settings);
  records::UserSummary summary = summary_of(row);
  summary.session_settings = session_settings;
  if (auto effective =
          auth::effective_session_settings_of_user(pool(), row.id, session_policy_switch())) {
    summary.effective_session_settings = std::move(*effective);
  }
  return summary;
}

void LocalService::update_user_role(std::string user_id, std::string role,
                                    std::string expected_updated_at) const {
  check_role_grantable(role_policy(), role);
  auth::set_user_role(pool(), user_id, role, expected_updated_at, /*end_sessions=*/true);
}

void LocalService::reset_user_password(std::string user_id, std::string new_password,
                                       std::string expected_updated_at) const {
  auth::set_user_password(pool(), user_id, new_password, expected_updated_at);
}

void LocalService::delete_user(std::string user_id,
                               std::optional<std::string> expected_updated_at) const {
  auth::delete_user_account(pool(), user_id, expected_updated_at);
}

std::string LocalService::rename_username(std::string user_id, std::string expected_username,
                                          std::string username, std::string /*password*/) const {
  // The callers confirm the password of the acting account; the name itself belongs to that
  // account alone, so an administrator's confirmed password never renames someone else.
  if (require_acting_session().user_id != user_id) {
    throw AppError::authorization(kOwnAccountOnlyMessage);
  }
  auth::rename_user_account(pool(), user_id, expected_username, username);
  db::Connection connection = pool().acquire();
  const auto renamed = auth::get_user_by_id(connection, user_id);
  if (!renamed) throw AppError::not_found(std::string(auth::kUserNotFoundMessage));
  return renamed->username;
}

// ---- Roles ---------------------------------------------------------------------------------

std::vector<records::RoleRecord> LocalService::list_roles() const {
  std::vector<records::RoleRecord> roles = auth::list_role_records(pool());
  const records::GeneralSessionSettings general =
      auth::read_general_session_settings(pool(), session_policy_switch());
  for (auto& role : roles) {
    role.effective_session_settings = auth::resolve_for_role(role.session_settings, general);
  }
  return roles;
}

records::RoleRecord LocalService::create_role(std::string acting_role_id, std::string name,
                                              std::vector<std::string> permissions) const {
  return auth::create_role_record(pool(), role_policy(), acting_role_id, name, permissions);
}

records::RoleRecord LocalService::update_role(std::string acting_role_id, std::string role_id,
                                              std::optional<std::string> name,
                                              std::optional<std::vector<std::string>> permissions,
                                              std::string expected_updated_at) const {
  return auth::update_role_record(pool(), role_policy(), acting_role_id, role_id, std::move(name),
                                  std::move(permissions), expected_updated_at);
}

void LocalService::delete_role(std::string acting_role_id, std::string role_id) const {
  auth::delete_role_record(pool(), role_policy(), acting_role_id, role_id);
}

std::vector<std::string> LocalService::get_session_permissions(std::string role_id) const {
  return auth::role_permissions_snapshot(role_policy(), role_id);
}

// ---- Sign-in and two-factor codes ----------------------------------------------------------

records::AuthOutcome LocalService::authenticate(std::optional<std::string> username,
                                                std::string password,
                                                std::optional<std::string> totp_code) const {
  return auth::authenticate_user(pool(), username, password, totp_code, auth::SignInMode::local(),
                                 clock());
}

records::AuthOutcome LocalService::authenticate_remote(std::optional<std::string> username,
                                                       std::string password,
                                                       std::optional<std::string> totp_code,
                                                       bool require_mfa_enrollment) const {
  return auth::authenticate_user(
      pool(), username, password, totp_code,
      auth::SignInMode::remote_client(require_mfa_enrollment, session_policy_switch()), clock());
}

bool LocalService::verify_password_for(std::optional<std::string> username,
                                       std::string password) const {
  return auth::confirm_account_password(pool(), username, password, clock());
}

void LocalService::logout() const {
  // The session row is ended by whoever holds its token (the desktop state, the host's
  // sign-out route); the service itself keeps no session.
}

records::MfaEnrollment LocalService::mfa_begin_enrollment(std::string user_id) const {
  db::Connection connection = pool().acquire();
  const auto account = auth::get_user_by_id(connection, user_id);
  if (!account) throw AppError::not_found(std::string(auth::kUserNotFoundMessage));
  if (account->mfa_enabled) throw AppError::validation(std::string(kAlreadyEnrolledMessage));
  records::MfaEnrollment enrollment;
  enrollment.secret = auth::generate_totp_secret();
  if (!auth::set_mfa_secret(connection, user_id, enrollment.secret)) {
    throw AppError::not_found(std::string(auth::kUserNotFoundMessage));
  }
  enrollment.otpauth_uri = auth::build_totp_uri(enrollment.secret, account->username, kTotpIssuer);
  return enrollment;
}

void LocalService::mfa_confirm_enrollment(std::string user_id, std::string code) const {
  db::Connection connection = pool().acquire();
  const auto account = auth::get_user_by_id(connection, user_id);
  if (!account) throw AppError::not_found(std::string(auth::kUserNotFoundMessage));
  if (!account->mfa_secret) throw AppError::validation(std::string(kNoPendingEnrollmentMessage));
  const auto now = std::chrono::floor<std::chrono::seconds>(clock()()).time_since_epoch().count();
  const auth::TotpMatch match = auth::verify_totp_code(
      *account->mfa_secret, code, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  if (!match.matched) throw AppError::authentication(std::string(auth::kInvalidCodeMessage));
  // The confirming code is spent: it cannot sign in a second time within its window.
  (void)auth::consume_totp_step(connection, user_id, match.step);
  if (!auth::enable_mfa(connection, user_id)) {
    throw AppError::validation(std::string(kNoPendingEnrollmentMessage));
  }
  audit_best_effort(pool(),
                    audit::NewAuditEntry{"mfa_enrolled", "user", account->id, account->username,
                                         std::nullopt, std::nullopt, std::nullopt});
}

void LocalService::mfa_disable(std::string user_id) const {
  std::optional<auth::UserRow> account;
  {
    db::Connection connection = pool().acquire();
    account = auth::get_user_by_id(connection, user_id);
  }
  if (!account) throw AppError::not_found(std::string(auth::kUserNotFoundMessage));
  auth::disable_mfa(pool(), user_id);
  audit_best_effort(pool(),
                    audit::NewAuditEntry{"mfa_disabled", "user", account->id, account->username,
                                         std::nullopt, std::nullopt, std::nullopt});
}

// ---- Access groups -------------------------------------------------------------------------

std::vector<records::AccessGroup> LocalService::list_access_groups() const {
  return auth::list_groups(pool());
}

records::AccessGroup LocalService::create_access_group(
    std::string name, std::optional<std::string> description) const {
  return auth::create_group(
      pool(), name, description ? std::optional<std::string_view>(*description) : std::nullopt);
}

records::AccessGroup LocalService::update_access_group(std::string group_id,
                                                       std::optional<std::string> name,
                                                       records::ClearableText description,
                                                       std::string expected_updated_at) const {
  return auth::update_group(pool(), group_id,
                            name ? std::optional<std::string_view>(*name) : std::nullopt,
                            description, expected_updated_at);
}

void LocalService::delete_access_group(std::string group_id) const {
  InvalidateScopesOnExit invalidate{role_policy()};
  auth::delete_group(pool(), group_id);
}

records::AccessGroup LocalService::set_group_users(std::string group_id,
                                                   std::vector<std::string> user_ids) const {
  {
    InvalidateScopesOnExit invalidate{role_policy()};
    (void)auth::replace_group_users(pool(), group_id, user_ids);
  }
  return auth::get_group(pool(), group_id);
}

std::vector<records::AccessGroup> LocalService::set_patient_groups(
    std::string patient_id, std::vector<std::string> group_ids) const {
  return auth::replace_patient_groups(pool(), patient_id, group_ids);
}

std::vector<records::AccessGroup> LocalService::list_patient_groups(std::string patient_id) const {
  return auth::list_groups_of_patient(pool(), patient_id);
}

std::vector<records::AccessGroup> LocalService::list_user_groups(std::string user_id) const {
  return auth::list_groups_of_user(pool(), user_id);
}

}  // namespace keldrin::service
