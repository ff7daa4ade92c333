// How long a signed-in session stays open when idle and whether a networked workstation keeps
// it on close, at the account, role and clinic levels. Each change closes, in the transaction
// that writes it, the sessions of exactly the accounts whose effective values it alters: a
// session keeps the policy it was opened under, so a changed policy needs a new sign-in.

#include <string>
#include <utility>

#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

records::SessionSettingsChange LocalService::set_user_session_settings(
    std::string user_id, records::SessionSettings settings, std::string expected_updated_at) const {
  return auth::set_user_session_settings(pool(), user_id, expected_updated_at, settings);
}

records::SessionSettingsChange LocalService::set_role_session_settings(
    std::string role_id, records::SessionSettings settings, std::string expected_updated_at) const {
  return auth::set_role_session_settings(pool(), role_id, expected_updated_at, settings);
}

records::GeneralSessionSettings LocalService::get_general_session_settings() const {
  return auth::read_general_session_settings(pool(), session_policy_switch());
}

records::SessionSettingsChange LocalService::set_general_session_settings(
    records::GeneralSessionSettings settings) const {
  return auth::set_general_session_settings(pool(), settings);
}

std::optional<records::EffectiveSessionSettings> LocalService::refresh_session_settings(
    std::string user_id) const {
  return auth::effective_session_settings_of_user(pool(), user_id, session_policy_switch());
}

}  // namespace keldrin::service
