#include "keldrin/server/route_table.hpp"

#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/patient_routes.hpp"

namespace keldrin::server {

void RouteTable::add(const std::shared_ptr<const RouteGroup>& group, std::string method,
                     std::string pattern, Handler handler,
                     std::optional<std::uint64_t> body_limit) {
  router.add(std::move(method), std::move(pattern), group, std::move(handler), body_limit);
}

namespace {

constexpr std::chrono::seconds kReportWindow{3600};
// The groups whose routes read no request body bound one all the same, as an HTTP framework
// does by default, so a client cannot make the host buffer an endless body.
constexpr std::uint64_t kUnreadBodyLimit = 2'097'152;

std::shared_ptr<Gate> registered_gate(HostMetrics& metrics, std::size_t slot,
                                      std::size_t capacity) {
  auto gate = std::make_shared<Gate>(capacity);
  metrics.register_gate(slot, gate);
  return gate;
}

std::shared_ptr<const RouteGroup> make_group(RouteGroup group) {
  return std::make_shared<const RouteGroup>(std::move(group));
}

}  // namespace

RouteTable make_route_table(std::shared_ptr<HostContext> context,
                            std::size_t login_budget_per_address,
                            std::size_t update_budget_per_address, RouteTimeouts timeouts) {
  check_budget_settings(login_budget_per_address, update_budget_per_address);
  RouteTable table;
  table.context = std::move(context);
  HostContext& ctx = *table.context;
  ctx.login_budget = std::make_shared<AddressBudget>(login_budget_per_address);
  ctx.account_budget = std::make_shared<AddressBudget>(login_budget_per_address);
  if (ctx.pool) ctx.metrics->attach_pool(ctx.pool);

  auto& metrics = *ctx.metrics;
  auto& gates = table.gates;
  gates.uploads = registered_gate(metrics, gate_slot::uploads, 4);
  gates.upload_completions = registered_gate(metrics, gate_slot::upload_completions, 2);
  gates.exports = registered_gate(metrics, gate_slot::exports, 2);
  gates.library_reads = registered_gate(metrics, gate_slot::library_reads, 2);
  gates.document_streams = registered_gate(metrics, gate_slot::document_streams, 6);
  gates.thumb_serves = registered_gate(metrics, gate_slot::thumb_serves, 48);
  gates.template_reads = registered_gate(metrics, gate_slot::template_reads, 4);
  gates.stream_lanes = registered_gate(metrics, gate_slot::stream_lanes, 3);
  gates.update_downloads = registered_gate(metrics, gate_slot::update_downloads, 2);

  table.reports = ReportLimiters{
      .screenshot_export = std::make_shared<PinReportLimiter>(60, kReportWindow),
      .template_export = std::make_shared<PinReportLimiter>(60, kReportWindow),
      .template_preview = std::make_shared<PinReportLimiter>(240, kReportWindow),
      .document_export = std::make_shared<PinReportLimiter>(60, kReportWindow),
      .client_pin_change = std::make_shared<PinReportLimiter>(5, kReportWindow),
  };
  table.update_budget = std::make_shared<AddressBudget>(update_budget_per_address);

  auto& groups = table.groups;
  groups.main = make_group({
      .outer_timeout = timeouts.outer,
      .authenticate = true,
      .inner_timeout = timeouts.inner,
      .body_limit = 8'388'608,
  });
  groups.upload = make_group({
      .outer_timeout = timeouts.outer,
      .authenticate = true,
      .gate = gates.uploads,
      .gate_slot = gate_slot::uploads,
      .body_limit = 268'435'456,
  });
  groups.export_ = make_group({
      .outer_timeout = timeouts.outer,
      .authenticate = true,
      .gate = gates.exports,
      .gate_slot = gate_slot::exports,
      .body_limit = 484'096,
  });
  // Routes that read no body still refuse a large one instead of buffering it.
  const RouteGroup read_only{
      .outer_timeout = timeouts.outer, .authenticate = true, .body_limit = kUnreadBodyLimit};
  groups.library_file = make_group(read_only);
  groups.file = make_group(read_only);
  groups.template_file = make_group(read_only);
  // Streamed bodies may take as long as the network needs; the lanes bound how many run.
  groups.stream_upload = make_group({
      .authenticate = true,
      .gate = gates.stream_lanes,
      .gate_slot = gate_slot::stream_lanes,
      .stream_body = true,
  });
  // Only the chunk writes (PUT) take a lane: probing or cancelling a session must not queue
  // behind running uploads.
  groups.upload_session = make_group({
      .authenticate = true,
      .gate = gates.stream_lanes,
      .gate_slot = gate_slot::stream_lanes,
      .gate_put_only = true,
      .stream_body = true,
  });
  groups.public_ = make_group({.outer_timeout = timeouts.outer, .body_limit = kUnreadBodyLimit});
  groups.update = make_group({.budget = table.update_budget,
                              .outer_timeout = timeouts.outer,
                              .body_limit = kUnreadBodyLimit});
  return table;
}

RouteTable build_router(std::shared_ptr<HostContext> context, std::size_t login_budget_per_address,
                        std::size_t update_budget_per_address, RouteTimeouts timeouts) {
  auto table = make_route_table(std::move(context), login_budget_per_address,
                                update_budget_per_address, timeouts);
  // One call per route file of the host.
  register_core_routes(table);
  register_read_only_routes(table);
  register_sign_in_routes(table);
  register_account_routes(table);
  register_patient_routes(table);
  register_update_routes(table);
  return table;
}

RouteTable build_router_with_default_budgets(std::shared_ptr<HostContext> context) {
  return build_router(std::move(context), kDefaultLoginBudget, kDefaultUpdateBudget);
}

}  // namespace keldrin::server
