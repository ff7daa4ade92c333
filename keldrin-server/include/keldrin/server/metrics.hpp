#pragma once
// The host's counters for one serving period and their Prometheus text exposition. Every
// counter is a lock-free atomic addition; the renderer reads each on its own while requests
// keep counting.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace keldrin::server {

enum class RouteClass : std::uint8_t {
  api_read,
  api_write,
  auth,
  upload,
  files_thumb,
  files_preview,
  files_original,
  files_stream,
  export_,
  library,
  template_,
  update,
  other,
};
inline constexpr std::size_t kRouteClassCount = 13;
const char* route_class_name(RouteClass route_class) noexcept;

// The class of a request's path (without the query); `matched` false gives `other`.
RouteClass classify_route(std::string_view path, bool matched) noexcept;

// Millisecond latencies over the bounds 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000,
// 10000 and 30000.
class LatencyHistogram {
 public:
  static constexpr std::array<std::uint64_t, 12> kBoundsMs = {5,   10,   25,   50,   100,   250,
                                                              500, 1000, 2500, 5000, 10000, 30000};
  void observe(std::chrono::microseconds elapsed) noexcept;
  // Appends the bucket, sum and count lines; `label` is `key="value"` or empty.
  void render(std::string& out, std::string_view name, std::string_view label) const;
  std::uint64_t count() const noexcept { return count_.load(); }

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsMs.size()> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_us_{0};
};

class Gate;

}  // namespace keldrin::server
namespace keldrin::db {
class Pool;
}
namespace keldrin::server {

struct HostMetrics {
  struct RouteClassStats {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> errors_4xx{0};
    std::atomic<std::uint64_t> errors_5xx{0};
    std::atomic<std::int64_t> in_flight{0};
    LatencyHistogram latency;
  };
  struct GateSlot {
    std::mutex mutex;
    std::shared_ptr<Gate> gate;
    std::atomic<std::uint64_t> waits_over_1s{0};
    std::atomic<std::uint64_t> rejected{0};
  };
  static constexpr std::array<std::string_view, 10> kGateNames = {
      "uploads",        "stream_lanes",     "exports",     "library_reads", "document_streams",
      "template_reads", "update_downloads", "connections", "thumb_serves",  "upload_completions"};

  std::array<RouteClassStats, kRouteClassCount> classes;
  std::array<GateSlot, 10> gates;
  LatencyHistogram session_validation;
  LatencyHistogram audit_write;
  std::atomic<std::uint64_t> sessions_validated{0};
  std::atomic<std::uint64_t> logins_throttled{0};
  // The pool probe's acquire waits and the probes that reached the acquire time-out.
  LatencyHistogram pool_probe;
  std::atomic<std::uint64_t> pool_probe_timeouts{0};
  // Kept by the accept loop.
  std::atomic<std::int64_t> connections_open{0};
  std::atomic<std::uint64_t> connections_rejected{0};
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

  void register_gate(std::size_t slot, std::shared_ptr<Gate> gate);
  // The pool whose size and idle count the exposition reports; replaces an earlier one.
  void attach_pool(std::shared_ptr<db::Pool> pool);
  std::shared_ptr<db::Pool> attached_pool() const;
  // One finished request of the class.
  void count(RouteClass route_class, int status, std::chrono::microseconds elapsed) noexcept;

 private:
  mutable std::mutex pool_mutex_;
  std::shared_ptr<db::Pool> pool_;
};

// The exposition, in the host's fixed order. `session_rows` absent leaves kd_sessions_rows
// out; `extra` (backup and job lines) is appended as it is.
std::string render_metrics(const HostMetrics& metrics, std::optional<std::int64_t> session_rows,
                           std::string_view extra = {});

// One probe of the pool: the acquire's wait into kd_db_pool_acquire_probe_ms, and a probe that
// waited out the pool's acquire time-out into the probe time-out counter. Never fails.
void probe_pool_once(HostMetrics& metrics, db::Pool& pool);

// Probes the pool about once a second on its own thread until destroyed.
class PoolProbeLoop {
 public:
  PoolProbeLoop(std::shared_ptr<HostMetrics> metrics, std::shared_ptr<db::Pool> pool,
                std::chrono::milliseconds period = std::chrono::seconds(1));
  ~PoolProbeLoop();
  PoolProbeLoop(const PoolProbeLoop&) = delete;
  PoolProbeLoop& operator=(const PoolProbeLoop&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace keldrin::server
