#pragma once
// The host's route table for one serving period: every route group with its layers, the gates
// and report limiters the groups' handlers share, and the assembly of the router.
//
// Adding routes. A route file of the host offers one function
//
//     void register_<area>_routes(RouteTable& table);
//
// which adds each of its handlers to the group the route belongs to:
//
//     table.add(table.groups.main, "POST", "/api/list_patients", handler);
//     table.add(table.groups.main, "POST", "/api/save_model_group", handler, 8'454'144);
//
// (the last argument is a route's own body limit, replacing its group's). A handler captures
// from `table` what its group hands it: `table.context` (service, pool, metrics, switches),
// a gate of `table.gates` with its slot in `gate_slot` (`library_reads` for the library file
// route, `document_streams` and `thumb_serves` with kThumbServeWait for the file group,
// `template_reads` for the template-file group, `uploads` for stream uploads and upload-session
// chunks, `upload_completions` for the completion route, `update_downloads` for the update
// package), a limiter of `table.reports` for the report routes, or `context->update_audit` for
// the update group. The layers themselves (budget, time-outs, authentication, gate layer, body
// limit) come with the group and need nothing from the handler. build_router calls every
// register function once, in one list; a route file adds its one call there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/server/limits.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {

// The host metrics' gate slots, in their fixed order.
namespace gate_slot {
inline constexpr std::size_t uploads = 0;
inline constexpr std::size_t stream_lanes = 1;
inline constexpr std::size_t exports = 2;
inline constexpr std::size_t library_reads = 3;
inline constexpr std::size_t document_streams = 4;
inline constexpr std::size_t template_reads = 5;
inline constexpr std::size_t update_downloads = 6;
inline constexpr std::size_t connections = 7;  // bounded by the accept loop; no gate
inline constexpr std::size_t thumb_serves = 8;
inline constexpr std::size_t upload_completions = 9;
}  // namespace gate_slot

// How long a thumbnail request waits for a `thumb_serves` permit.
inline constexpr std::chrono::seconds kThumbServeWait{30};
// The body limit of the request that creates an upload session (a route of its own in a group
// without a limit).
inline constexpr std::uint64_t kUploadSessionCreateLimit = 8'388'608;

inline constexpr std::size_t kDefaultLoginBudget = 20;
inline constexpr std::size_t kDefaultUpdateBudget = 30;

// The nine gates, each registered with the host metrics under its slot.
struct HostGates {
  std::shared_ptr<Gate> uploads;             // 4
  std::shared_ptr<Gate> stream_lanes;        // 3
  std::shared_ptr<Gate> exports;             // 2
  std::shared_ptr<Gate> library_reads;       // 2
  std::shared_ptr<Gate> document_streams;    // 6
  std::shared_ptr<Gate> template_reads;      // 4
  std::shared_ptr<Gate> update_downloads;    // 2
  std::shared_ptr<Gate> thumb_serves;        // 48
  std::shared_ptr<Gate> upload_completions;  // 2
};

// How often clients may report events the host audits, per key and hour.
struct ReportLimiters {
  std::shared_ptr<PinReportLimiter> screenshot_export;  // 60
  // Shared by report_template_export and report_pdf_conversion.
  std::shared_ptr<PinReportLimiter> template_export;    // 60
  std::shared_ptr<PinReportLimiter> template_preview;   // 240
  std::shared_ptr<PinReportLimiter> document_export;    // 60
  std::shared_ptr<PinReportLimiter> client_pin_change;  // 5
};

// Every group with its layers, outermost first:
//   main            time-out 330 s, authentication, time-out 30 s, body limit 8 MiB
//                   (read, auth, job and API routes, /metrics)
//   upload          time-out 330 s, authentication, gate uploads, body limit 256 MiB
//   export_         time-out 330 s, authentication, gate exports, body limit 484,096 bytes
//   library_file    time-out 330 s, authentication (GET /library-files/:kind/:name)
//   file            time-out 330 s, authentication (/files/…, /export-original/…)
//   template_file   time-out 330 s, authentication (/template-files/…, /template-backgrounds/…)
//                   (these three, public_ and update read no body and refuse one over 2 MiB)
//   stream_upload   authentication, gate stream_lanes, no time-out; the body is streamed
//                   (Request::read_body_piece), never held whole
//   upload_session  authentication, gate stream_lanes for PUT only, no time-out; the body is
//                   streamed, except POST /upload-session, which is added with
//                   kUploadSessionCreateLimit and read whole
//   public_         time-out 330 s (/version, /health)
//   update          time-out 330 s, update budget per address (/update/manifest, /update/kdu)
struct RouteGroups {
  std::shared_ptr<const RouteGroup> main;
  std::shared_ptr<const RouteGroup> upload;
  std::shared_ptr<const RouteGroup> export_;
  std::shared_ptr<const RouteGroup> library_file;
  std::shared_ptr<const RouteGroup> file;
  std::shared_ptr<const RouteGroup> template_file;
  std::shared_ptr<const RouteGroup> stream_upload;
  std::shared_ptr<const RouteGroup> upload_session;
  std::shared_ptr<const RouteGroup> public_;
  std::shared_ptr<const RouteGroup> update;
};

// The time-outs of the groups; tests shorten them.
struct RouteTimeouts {
  std::chrono::milliseconds outer{330'000};
  std::chrono::milliseconds inner{30'000};
};

struct RouteTable {
  std::shared_ptr<HostContext> context;
  HostGates gates;
  ReportLimiters reports;
  std::shared_ptr<AddressBudget> update_budget;
  RouteGroups groups;
  Router router;

  void add(const std::shared_ptr<const RouteGroup>& group, std::string method, std::string pattern,
           Handler handler, std::optional<std::uint64_t> body_limit = std::nullopt);
};

// The gates, limiters, budgets and groups of one serving period, with no route yet. The
// context is that period's: its login and account budgets are replaced by ones of
// `login_budget_per_address` and its pool is handed to its metrics. Throws ValidationError
// "login_budget_per_address must be between 1 and 1000" (checked first) or
// "update_budget_per_address must be between 1 and 2000" before anything is created.
RouteTable make_route_table(std::shared_ptr<HostContext> context,
                            std::size_t login_budget_per_address,
                            std::size_t update_budget_per_address, RouteTimeouts timeouts = {});

// The route table with every route of the host registered.
RouteTable build_router(std::shared_ptr<HostContext> context, std::size_t login_budget_per_address,
                        std::size_t update_budget_per_address, RouteTimeouts timeouts = {});
RouteTable build_router_with_default_budgets(std::shared_ptr<HostContext> context);

// GET /version and GET /health (public), GET /metrics (main group).
void register_core_routes(RouteTable& table);

}  // namespace keldrin::server
