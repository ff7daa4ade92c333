#include <nlohmann/json.hpp>

#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/jobs/job_records.hpp"
#include "keldrin/core/storage/backup_failure_record.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {

void add_host_core_routes(Router& router, const std::shared_ptr<HostContext>& context,
                          std::string version) {
  auto public_group = std::make_shared<RouteGroup>(RouteGroup{
      .outer_timeout = std::chrono::seconds(330),
  });
  auto main_group = std::make_shared<RouteGroup>(RouteGroup{
      .outer_timeout = std::chrono::seconds(330),
      .authenticate = true,
      .inner_timeout = std::chrono::seconds(30),
      .body_limit = 8'388'608,
  });
  router.add("GET", "/version", public_group, [version](Request&) {
    return Response::json(200, nlohmann::json{{"version", version}}.dump());
  });
  router.add("GET", "/health", public_group,
             [](Request&) { return Response::json(200, R"({"status":"ok"})"); });
  context->metrics->attach_pool(context->pool);
  std::weak_ptr<HostContext> weak = context;
  router.add("GET", "/metrics", main_group, [weak](Request&) {
    auto ctx = weak.lock();
    if (!ctx) return Response::status_only(503);
    std::optional<std::int64_t> rows;
    std::optional<std::string> job_gauge;
    try {
      auto connection = ctx->pool->acquire();
      rows = auth::count_sessions(connection);
      std::vector<std::pair<std::string, std::int64_t>> job_counts;
      auto statement = connection.prepare("SELECT state, COUNT(*) FROM jobs GROUP BY state");
      while (statement.step()) {
        job_counts.emplace_back(statement.column<std::string>(0),
                                statement.column<std::int64_t>(1));
      }
      job_gauge = jobs::render_job_gauge(job_counts);
    } catch (const std::exception&) {
      // A gauge that cannot be counted is left out rather than shown as zero.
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
