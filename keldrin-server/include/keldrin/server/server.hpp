#pragma once
// The host's HTTPS server: an accept loop under a connection cap, a TLS handshake and a
// request-head deadline per connection, HTTP/1.1 with keep-alive, a router whose route
// groups carry their layers (budget, authentication, gate, body limit, time-outs), handlers
// run on a bounded worker pool, and a stop that drains within a grace period.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/server/http.hpp"
#include "keldrin/server/limits.hpp"
#include "keldrin/server/metrics.hpp"
#include "keldrin/server/tls.hpp"
#include "keldrin/server/update_routes.hpp"

namespace keldrin::auth {
class RolePolicy;
}
namespace keldrin::storage {
struct FileKeySet;
}

namespace keldrin::server {

// A fair counting semaphore: waiters are granted in arrival order. Thread-safe.
class Gate {
 public:
  explicit Gate(std::size_t capacity) : capacity_(capacity), available_(capacity) {}
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t available() const;

  bool try_acquire();
  // Queues a waiter; `granted` runs (on the releasing thread) once the permit is its own.
  std::uint64_t enqueue(std::function<void()> granted);
  // false when the waiter already holds its permit (it must release it).
  bool cancel(std::uint64_t waiter);
  void release();

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::uint64_t next_id_ = 0;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// The layers of a route group, outermost first: budget (429), outer time-out,
// authentication, inner time-out, gate, body limit. A time-out answers 408 with no body.
struct RouteGroup {
  std::shared_ptr<AddressBudget> budget;
  std::optional<std::chrono::milliseconds> outer_timeout;
  bool authenticate = false;
  std::optional<std::chrono::milliseconds> inner_timeout;
  std::shared_ptr<Gate> gate;
  std::size_t gate_slot = 0;
  bool gate_put_only = false;
  // Most bytes a handler reads whole; absent: no limit.
  std::optional<std::uint64_t> body_limit;
  // Handlers read the body themselves through Request::read_body_piece, so the server never
  // holds it whole; a route with a body limit of its own is still read whole. Such a group
  // carries no time-out: a handler may read as long as the client sends.
  bool stream_body = false;
};

// Runs on the worker pool; may block. A thrown AppError becomes its error answer.
using Handler = std::function<Response(Request&)>;

struct Route {
  std::string method;
  std::string pattern;  // segments starting with ':' are parameters
  std::shared_ptr<const RouteGroup> group;
  Handler handler;
  std::optional<std::uint64_t> body_limit;  // replaces the group's
};

class Router {
 public:
  void add(std::string method, std::string pattern, std::shared_ptr<const RouteGroup> group,
           Handler handler, std::optional<std::uint64_t> body_limit = std::nullopt);
  // The route of the path and method; `path_known` tells a 405 from a 404.
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params,
                     bool& path_known) const;

 private:
  std::vector<Route> routes_;
};

// The machine's name as the system gives it: COMPUTERNAME when set (the variable Windows
// hosts carry), else the host name; absent when neither gives one. Not cleaned.
std::optional<std::string> read_computer_name();

// What the authentication layer and the handlers share for one serving period.
struct HostContext {
  std::shared_ptr<const service::ClinicService> service;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<auth::RolePolicy> role_policy;
  // The service a caller restricted to access groups calls. Absent: such callers are
  // refused, never handed the unrestricted service.
  std::function<std::shared_ptr<const service::ClinicService>(const auth::CallerScope&)>
      scoped_service;
  std::optional<std::string> metrics_token;
  // The key of the chunked file format; absent: chunked files cannot be served.
  std::shared_ptr<const storage::FileKeySet> file_keys;
  // Reads are audited unless the auditLogReads setting is false; copied at each start.
  bool audit_reads = true;
  std::shared_ptr<HostMetrics> metrics = std::make_shared<HostMetrics>();
  // Password attempts per address, and (the same limits) per account on the routes that
  // verify a signed-in account's password.
  std::shared_ptr<AddressBudget> login_budget = std::make_shared<AddressBudget>(20);
  std::shared_ptr<AddressBudget> account_budget = std::make_shared<AddressBudget>(20);
  std::shared_ptr<UpdateAuditThrottle> update_audit = std::make_shared<UpdateAuditThrottle>();
  // One backup at a time: shared with whoever else starts backups on this workstation.
  std::shared_ptr<Gate> backup_lock = std::make_shared<Gate>(1);
  // The update package offered to client workstations, if any.
  std::shared_ptr<UpdateOfferSlot> update_offer = std::make_shared<UpdateOfferSlot>();
  // The data folder: the route gates read its settings file afresh on every request.
  std::filesystem::path data_folder;
  // Remote sign-in demands two-factor enrolment (the hostRequireMfa setting at start).
  bool require_remote_mfa = false;
  // Told of an account whose password was reset or which was deleted (role absent), or whose
  // role changed, after the change succeeded; must return at once. Absent: nobody listens.
  std::function<void(const std::string& user_id, const std::optional<std::string>& role)>
      on_account_changed;
  // The raw machine name /version reports, asked on every request; tests replace it.
  std::function<std::optional<std::string>()> computer_name = read_computer_name;
};

// The hook a host installs in HostContext::scoped_service: each caller confined to access
// groups gets the scoping wrapper over the host's own service, built for that request.
std::function<std::shared_ptr<const service::ClinicService>(const auth::CallerScope&)>
scoped_service_over(std::shared_ptr<const service::ClinicService> service,
                    std::shared_ptr<db::Pool> pool);

struct ServerOptions {
  std::size_t max_connections = 256;
  std::size_t same_host_reserve = 8;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds request_head_timeout{10'000};
  // How long an idle keep-alive peer may wait before its next request.
  std::chrono::milliseconds idle_timeout{10'000};
  std::size_t worker_threads = 8;
  // Session activity is written this often, and once more at stop for at most the limit.
  std::chrono::milliseconds activity_flush_period{30'000};
  std::chrono::milliseconds final_activity_flush_limit{5'000};
  // Called by the accept loop for each accepted connection before admission; a throw ends
  // the loop as a fault inside it would. Tests stand a fault in with it.
  std::function<void()> accepted;
};

class HostServer {
 public:
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Binds `address`:`port` (port 0 picks one) and starts serving. Throws AppError IoError
  // with the system's text when the address cannot be bound.
  static std::unique_ptr<HostServer> serve_host(const HostTls& tls, const std::string& address,
                                                std::uint16_t port, Router router,
                                                std::shared_ptr<HostContext> context,
                                                ServerOptions options = {});

  std::uint16_t port() const noexcept;
  std::uint64_t workstation_connections() const noexcept;
  std::size_t open_connections() const noexcept;
  // Stops accepting, lets requests in progress finish and closes idle peers; whatever is
  // still running at `grace` is abandoned. Returns when everything has ended.
  void serve_until_shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit HostServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldrin::server
