#include "route_host.hpp"

#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::server::testing {

RouteHost::RouteHost() {
  // Sessions the service opens carry its clock's times; the host judges them by the real one.
  vault_.clock().set(util::utc_now_millis());
  tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
  context_ = std::make_shared<HostContext>();
  context_->service = vault_.service_ptr();
  context_->pool = vault_.vault().pool();
  context_->role_policy =
      std::shared_ptr<auth::RolePolicy>(vault_.service_ptr(), &vault_.service().role_policy());
  auth::init_role_policy(*context_->pool, *context_->role_policy);
  context_->scoped_service = scoped_service_over(context_->service, context_->pool);
  context_->data_folder = vault_.data_folder();
  table_ = std::make_unique<RouteTable>(
      make_route_table(context_, kDefaultLoginBudget, kDefaultUpdateBudget));
  write_settings(config::AccessControlMode::RoleBased);
}

RouteHost::~RouteHost() {
  if (server_) server_->serve_until_shutdown();
}

void RouteHost::start() {
  server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, table_->router, context_);
  port_ = server_->port();
}

void RouteHost::write_settings(config::AccessControlMode mode) {
  // A damaged file is never written over by the settings writer; start from none.
  remove_settings();
  config::save_settings_locked(vault_.data_folder(),
                               config::SettingsAccess{mode, config::WorkstationRole::Host});
}

void RouteHost::remove_settings() {
  std::filesystem::remove(config::settings_file_path(vault_.data_folder()));
}

void RouteHost::write_unreadable_settings() {
  const std::string text = "{\"accessControlMode\": ";
  platform::write_file_atomic(
      config::settings_file_path(vault_.data_folder()),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Account RouteHost::add_account(const std::string& username, const std::string& role) {
  Account account{.username = username, .password = "password-of-" + username, .role = role};
  account.id = util::new_uuid_v4();
  auth::create_user_account(*context_->pool, account.id,
                            auth::NewUser{username, account.password, role});
  account.token = open_session(account);
  return account;
}

std::string RouteHost::open_session(const Account& account) {
  auto token = auth::new_session_token();
  auto connection = context_->pool->acquire();
  auth::create_session(connection, auth::NewSession{
                                       .token_digest = auth::session_token_digest(token),
                                       .user_id = account.id,
                                       .username = account.username,
                                       .role = account.role,
                                       .now = util::utc_now_millis(),
                                   });
  return token;
}

testclient::Reply RouteHost::post(const std::string& token, const std::string& path,
                                  const std::string& body, std::optional<std::string> content_type,
                                  const std::string& local_address) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
  if (content_type) headers.emplace_back("content-type", *content_type);
  testclient::Client client(port_, local_address);
  return client.request("POST", path, body, headers);
}

testclient::Reply RouteHost::get(const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  testclient::Client client(port_);
  return client.request("GET", path, {}, headers);
}

std::vector<RouteHost::AuditRow> RouteHost::audit_rows(std::string_view action) const {
  auto connection = context_->pool->acquire();
  auto statement = connection.prepare(
      "SELECT user_id, action, entity_type, entity_id, patient_id, details FROM audit_log "
      "WHERE ?1 = '' OR action = ?1 ORDER BY rowid");
  statement.bind(1, std::string(action));
  std::vector<AuditRow> rows;
  while (statement.step()) {
    rows.push_back(AuditRow{
        .user_id = statement.column<std::optional<std::string>>(0).value_or(""),
        .action = statement.column<std::string>(1),
        .entity_type = statement.column<std::string>(2),
        .entity_id = statement.column<std::optional<std::string>>(3),
        .patient_id = statement.column<std::optional<std::string>>(4),
        .details = statement.column<std::optional<std::string>>(5),
    });
  }
  return rows;
}

}  // namespace keldrin::server::testing
