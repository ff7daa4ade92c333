#include "keldrin/core/api/host_status.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/jobs/job_records.hpp"
#include "keldrin/core/storage/backup_failure_record.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/server/route_table.hpp"

namespace keldrin::server {

void register_core_routes(RouteTable& table) {
  const auto& context = table.context;
  auto& router = table.router;
  const auto& public_group = table.groups.public_;
  const auto& main_group = table.groups.main;
  std::weak_ptr<HostContext> weak = context;
  // Workstations ask /version before they sign in and whenever they test a connection, and
  // monitoring asks /health: neither touches the database or a file.
  router.add("GET", "/version", public_group, [weak](Request&) {
    auto ctx = weak.lock();
    if (!ctx) return Response::status_only(503);
    api::HostVersion answer;
    if (ctx->computer_name) answer.server_name = api::host_server_name(ctx->computer_name());
    return Response::json(200, json::to_json_text(answer));
  });
  router.add("GET", "/health", public_group, [weak](Request&) {
    auto ctx = weak.lock();
    if (!ctx) return Response::status_only(503);
    api::HostHealth answer;
    answer.uptime_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - ctx->metrics->created)
                                       .count());
    return Response::json(200, json::to_json_text(answer));
  });
  router.add("GET", "/metrics", main_group, [weak](Request&) {
    auto ctx = weak.lock();
    if (!ctx) return Response::status_only(503);
    // Two separate counts: one that fails leaves out its own family only.
    std::optional<std::int64_t> rows;
    std::optional<std::string> job_gauge;
    try {
      if (!ctx->pool) throw AppError::database("no pool");
      auto connection = ctx->pool->acquire();
      rows = auth::count_sessions(connection);
    } catch (const std::exception&) {
      // A gauge that cannot be counted is left out rather than shown as zero.
    }
    try {
      if (!ctx->pool) throw AppError::database("no pool");
      auto connection = ctx->pool->acquire();
      std::vector<std::pair<std::string, std::int64_t>> job_counts;
      auto statement = connection.prepare("SELECT state, COUNT(*) FROM jobs GROUP BY state");
      while (statement.step()) {
        job_counts.emplace_back(statement.column<std::string>(0),
                                statement.column<std::int64_t>(1));
      }
      job_gauge = jobs::render_job_gauge(job_counts);
    } catch (const std::exception&) {
    }
    auto extra = storage::render_backup_failure_metrics(storage::backup_failure_snapshot(),
                                                        util::utc_now_millis());
    if (job_gauge) extra += *job_gauge;
    Response response;
    response.headers.emplace_back("content-type", std::string(kMetricsContentType));
    response.headers.emplace_back("cache-control", "no-store");
    response.body = render_metrics(*ctx->metrics, rows, extra);
    return response;
  });
}

}  // namespace keldrin::server
