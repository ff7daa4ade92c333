#pragma once
// A host serving the `/api/` routes of a test over real TLS on loopback, in front of a real
// vault: accounts with sessions signed in like the host's sign-in makes them, the settings
// file of the data folder written as the clinic's computer writes it, and a client per call.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/server.hpp"
#include "service_vault.hpp"
#include "tls_client.hpp"

namespace keldrin::server::testing {

struct Account {
  std::string id;
  std::string username;
  std::string password;
  std::string role;
  std::string token;  // of a live session
};

class RouteHost {
 public:
  RouteHost();
  ~RouteHost();

  keldrin::testing::ServiceVault& vault() noexcept { return vault_; }
  const std::shared_ptr<HostContext>& context() const noexcept { return context_; }
  // The host's route groups with no route yet; tests register the areas they need.
  RouteTable& table() noexcept { return *table_; }
  Router& router() noexcept { return table_->router; }
  // The group of the `/api/` routes.
  const std::shared_ptr<const RouteGroup>& api_group() const noexcept {
    return table_->groups.main;
  }

  // Serves what the router holds; call once, after adding routes.
  void start();
  std::uint16_t port() const noexcept { return port_; }

  // The settings file says `mode`.
  void write_settings(config::AccessControlMode mode);
  // No settings file at all.
  void remove_settings();
  // A settings file that cannot be read as one.
  void write_unreadable_settings();

  // A new account with `role` and a live session of it.
  Account add_account(const std::string& username, const std::string& role);
  // Another live session of the account; answers its token.
  std::string open_session(const Account& account);

  // POST to `path` with a JSON body (content type application/json unless given).
  testclient::Reply post(const std::string& token, const std::string& path, const std::string& body,
                         std::optional<std::string> content_type = "application/json",
                         const std::string& local_address = "127.0.0.1");
  testclient::Reply get(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Rows of the audit log written with `action` (all rows when empty).
  struct AuditRow {
    std::string user_id;
    std::string action;
    std::string entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> patient_id;
    std::optional<std::string> details;
  };
  std::vector<AuditRow> audit_rows(std::string_view action = {}) const;

 private:
  keldrin::testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  std::unique_ptr<RouteTable> table_;
  std::unique_ptr<HostServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace keldrin::server::testing
