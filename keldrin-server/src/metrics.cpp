#include "keldrin/server/metrics.hpp"

#include <fmt/format.h>

#include "keldrin/core/api/host_status.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/database_counters.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {
namespace {

constexpr std::array<const char*, kRouteClassCount> kClassNames = {
    "api_read",      "api_write",      "auth",         "upload", "files_thumb",
    "files_preview", "files_original", "files_stream", "export", "library",
    "template",      "update",         "other"};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void help(std::string& out, std::string_view name, std::string_view type, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, text, name, type);
}

}  // namespace

const char* route_class_name(RouteClass route_class) noexcept {
  return kClassNames[static_cast<std::size_t>(route_class)];
}

RouteClass classify_route(std::string_view path, bool matched) noexcept {
  if (!matched) return RouteClass::other;
  if (starts_with(path, "/api/")) {
    const auto op = path.substr(5);
    for (auto name : {"logout", "authenticate", "rename_username", "verify_password_for",
                      "mfa_begin_enrollment", "mfa_confirm_enrollment"}) {
      if (op == name) return RouteClass::auth;
    }
    for (auto name : {"upload", "upload_scenario", "upload_library", "export_annotated_image"}) {
      if (op == name) return RouteClass::upload;
    }
    if (op.find("library") != std::string_view::npos) return RouteClass::library;
    if (op.find("template") != std::string_view::npos) return RouteClass::template_;
    if (op.size() < 4) return RouteClass::api_write;
    for (auto prefix : {"get_", "list_", "search_", "read_", "resolve_", "whoami"}) {
      if (starts_with(op, prefix)) return RouteClass::api_read;
    }
    return RouteClass::api_write;
  }
  if (starts_with(path, "/files/")) {
    const auto rest = path.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return RouteClass::files_original;
    auto kind = rest.substr(slash + 1);
    kind = kind.substr(0, kind.find('/'));
    if (kind == "thumbnails") return RouteClass::files_thumb;
    if (kind == "previews") return RouteClass::files_preview;
    return RouteClass::files_original;
  }
  if (starts_with(path, "/upload/") || starts_with(path, "/upload-stream/") ||
      starts_with(path, "/upload-session/") || path == "/upload-session" ||
      path == "/upload-library-stream") {
    return RouteClass::upload;
  }
  if (starts_with(path, "/export/") || starts_with(path, "/export-original/")) {
    return RouteClass::export_;
  }
  if (starts_with(path, "/library-files/")) return RouteClass::library;
  if (starts_with(path, "/template-files/") || starts_with(path, "/template-backgrounds/")) {
    return RouteClass::template_;
  }
  if (starts_with(path, "/update/")) return RouteClass::update;
  return RouteClass::other;
}

void LatencyHistogram::observe(std::chrono::microseconds elapsed) noexcept {
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  for (std::size_t i = 0; i < kBoundsMs.size(); ++i) {
    if (us <= kBoundsMs[i] * 1000) {
      ++buckets_[i];
      break;
    }
  }
  ++count_;
  sum_us_ += us;
}

void LatencyHistogram::render(std::string& out, std::string_view name,
                              std::string_view label) const {
  auto it = std::back_inserter(out);
  const std::string prefix = label.empty() ? "" : std::string(label) + ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBoundsMs.size(); ++i) {
    cumulative += buckets_[i].load();
    fmt::format_to(it, "{}_bucket{{{}le=\"{}\"}} {}\n", name, prefix, kBoundsMs[i], cumulative);
  }
  const auto count = count_.load();
  fmt::format_to(it, "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, prefix, count);
  const auto sum = sum_us_.load();
  const std::string braces = label.empty() ? "" : "{" + std::string(label) + "}";
  fmt::format_to(it, "{}_sum{} {}.{:03}\n", name, braces, sum / 1000, sum % 1000);
  fmt::format_to(it, "{}_count{} {}\n", name, braces, count);
}

void HostMetrics::attach_pool(std::shared_ptr<db::Pool> pool) {
  std::lock_guard lock(pool_mutex_);
  pool_ = std::move(pool);
}

std::shared_ptr<db::Pool> HostMetrics::attached_pool() const {
  std::lock_guard lock(pool_mutex_);
  return pool_;
}

void HostMetrics::register_gate(std::size_t slot, std::shared_ptr<Gate> gate) {
  std::lock_guard lock(gates[slot].mutex);
  gates[slot].gate = std::move(gate);
}

void HostMetrics::count(RouteClass route_class, int status,
                        std::chrono::microseconds elapsed) noexcept {
  auto& stats = classes[static_cast<std::size_t>(route_class)];
  ++stats.requests;
  if (status >= 400 && status <= 499) ++stats.errors_4xx;
  if (status >= 500) ++stats.errors_5xx;
  stats.latency.observe(elapsed);
}

std::string render_metrics(const HostMetrics& metrics, std::optional<std::int64_t> session_rows,
                           std::string_view extra) {
  std::string out;
  out.reserve(16384);
  auto it = std::back_inserter(out);
  help(out, "kd_uptime_seconds", "gauge", "Seconds since this serving process built its metrics.");
  fmt::format_to(it, "kd_uptime_seconds {}\n",
                 std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  metrics.created)
                     .count());
  help(out, "kd_contract_version", "gauge", "Wire contract version this host speaks.");
  fmt::format_to(it, "kd_contract_version {}\n", api::kContractVersion);
  help(out, "kd_http_requests_total", "counter", "Requests answered, per route class.");
  for (std::size_t i = 0; i < kRouteClassCount; ++i) {
    fmt::format_to(it, "kd_http_requests_total{{class=\"{}\"}} {}\n", kClassNames[i],
                   metrics.classes[i].requests.load());
  }
  help(out, "kd_http_errors_total", "counter", "Requests answered 4xx or 5xx, per route class.");
  for (std::size_t i = 0; i < kRouteClassCount; ++i) {
    fmt::format_to(it, "kd_http_errors_total{{class=\"{}\",kind=\"4xx\"}} {}\n", kClassNames[i],
                   metrics.classes[i].errors_4xx.load());
    fmt::format_to(it, "kd_http_errors_total{{class=\"{}\",kind=\"5xx\"}} {}\n", kClassNames[i],
                   metrics.classes[i].errors_5xx.load());
  }
  help(out, "kd_http_in_flight", "gauge", "Requests currently being handled, per route class.");
  for (std::size_t i = 0; i < kRouteClassCount; ++i) {
    fmt::format_to(it, "kd_http_in_flight{{class=\"{}\"}} {}\n", kClassNames[i],
                   metrics.classes[i].in_flight.load());
  }
  help(out, "kd_http_request_duration_ms", "histogram",
       "Time to the response head, per route class (milliseconds).");
  for (std::size_t i = 0; i < kRouteClassCount; ++i) {
    metrics.classes[i].latency.render(out, "kd_http_request_duration_ms",
                                      fmt::format("class=\"{}\"", kClassNames[i]));
  }
  help(out, "kd_gate_capacity", "gauge", "Permits a concurrency gate holds.");
  help(out, "kd_gate_available", "gauge", "Permits free right now.");
  for (std::size_t i = 0; i < metrics.gates.size(); ++i) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(const_cast<std::mutex&>(metrics.gates[i].mutex));
      gate = metrics.gates[i].gate;
    }
    if (!gate) continue;
    fmt::format_to(it, "kd_gate_capacity{{gate=\"{}\"}} {}\n", HostMetrics::kGateNames[i],
                   gate->capacity());
    fmt::format_to(it, "kd_gate_available{{gate=\"{}\"}} {}\n", HostMetrics::kGateNames[i],
                   gate->available());
  }
  help(out, "kd_gate_waits_over_1s_total", "counter", "Permit waits longer than one second.");
  help(out, "kd_gate_rejected_total", "counter", "503s a gate answered (saturated or closed).");
  for (std::size_t i = 0; i < metrics.gates.size(); ++i) {
    fmt::format_to(it, "kd_gate_waits_over_1s_total{{gate=\"{}\"}} {}\n",
                   HostMetrics::kGateNames[i], metrics.gates[i].waits_over_1s.load());
    fmt::format_to(it, "kd_gate_rejected_total{{gate=\"{}\"}} {}\n", HostMetrics::kGateNames[i],
                   metrics.gates[i].rejected.load());
  }
  help(out, "kd_db_pool_size", "gauge", "Open connections in the host SQLite pool.");
  const auto pool = metrics.attached_pool();
  if (pool) fmt::format_to(it, "kd_db_pool_size {}\n", pool->size());
  help(out, "kd_db_pool_idle", "gauge", "Idle connections in the host SQLite pool.");
  if (pool) fmt::format_to(it, "kd_db_pool_idle {}\n", pool->idle_count());
  help(out, "kd_db_pool_acquire_probe_ms", "histogram",
       "Wait of a once-per-second probe acquire on the host pool (milliseconds).");
  metrics.pool_probe.render(out, "kd_db_pool_acquire_probe_ms", "");
  help(out, "kd_db_pool_probe_timeouts_total", "counter",
       "Probe acquires that hit the pool acquire timeout.");
  fmt::format_to(it, "kd_db_pool_probe_timeouts_total {}\n", metrics.pool_probe_timeouts.load());
  help(out, "kd_db_pool_timeouts_total", "counter",
       "Database pool acquire time-outs converted anywhere in this process.");
  fmt::format_to(it, "kd_db_pool_timeouts_total {}\n", util::pool_timeout_count());
  help(out, "kd_db_sqlite_busy_total", "counter",
       "SQLITE_BUSY / SQLITE_LOCKED errors converted anywhere in this process.");
  fmt::format_to(it, "kd_db_sqlite_busy_total {}\n", util::busy_error_count());
  help(out, "kd_db_orphaned_transactions_total", "counter",
       "Pooled connections that came back inside an open transaction and were rolled back and "
       "closed, anywhere in this process.");
  fmt::format_to(it, "kd_db_orphaned_transactions_total {}\n", db::orphaned_transaction_count());
  help(out, "kd_sessions_validated_total", "counter",
       "Successful bearer validations (one per authenticated request).");
  fmt::format_to(it, "kd_sessions_validated_total {}\n", metrics.sessions_validated.load());
  help(out, "kd_session_validate_ms", "histogram",
       "Time spent validating a bearer, pool acquire included (milliseconds).");
  metrics.session_validation.render(out, "kd_session_validate_ms", "");
  if (session_rows) {
    help(out, "kd_sessions_rows", "gauge",
         "Rows in the sessions table (live sessions plus not-yet-purged expired ones).");
    fmt::format_to(it, "kd_sessions_rows {}\n", *session_rows);
  }
  help(out, "kd_audit_write_ms", "histogram",
       "Time to append one host-side audit row from a route (milliseconds).");
  metrics.audit_write.render(out, "kd_audit_write_ms", "");
  help(out, "kd_logins_throttled_total", "counter",
       "Password attempts refused by the per-IP throttle.");
  fmt::format_to(it, "kd_logins_throttled_total {}\n", metrics.logins_throttled.load());
  help(out, "kd_connections_open", "gauge",
       "TLS connections being served (all peers, loopback included).");
  fmt::format_to(it, "kd_connections_open {}\n", metrics.connections_open.load());
  help(out, "kd_connections_rejected_total", "counter",
       "Connections dropped at accept (connection cap reached; for same-host peers, the reserve "
       "too).");
  fmt::format_to(it, "kd_connections_rejected_total {}\n", metrics.connections_rejected.load());
  out += extra;
  return out;
}

void probe_pool_once(HostMetrics& metrics, db::Pool& pool) {
  const auto started = std::chrono::steady_clock::now();
  bool timed_out = false;
  try {
    auto connection = pool.acquire();
  } catch (const AppError& error) {
    timed_out = db::is_pool_timeout(error);
  } catch (const std::exception&) {
    // A closed or failing pool is reported by the requests that need it.
  }
  metrics.pool_probe.observe(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started));
  if (timed_out) ++metrics.pool_probe_timeouts;
}

PoolProbeLoop::PoolProbeLoop(std::shared_ptr<HostMetrics> metrics, std::shared_ptr<db::Pool> pool,
                             std::chrono::milliseconds period) {
  thread_ = std::thread([this, metrics = std::move(metrics), pool = std::move(pool), period] {
    std::unique_lock lock(mutex_);
    while (!stop_cv_.wait_for(lock, period, [this] { return stop_; })) {
      lock.unlock();
      probe_pool_once(*metrics, *pool);
      lock.lock();
    }
  });
}

PoolProbeLoop::~PoolProbeLoop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace keldrin::server
