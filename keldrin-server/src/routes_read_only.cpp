#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_frame.hpp"

namespace keldrin::server {

void register_read_only_routes(Router& router, const std::shared_ptr<const RouteGroup>& group,
                               const std::shared_ptr<HostContext>& host) {
  // What a caller confined to access groups may see is decided by the service of its scope;
  // these routes add nothing to it. Routes without an argument never read the body.
  add_api_route(router, group, host, "list_backups",
                [](const RequestScope& scope) { return scope.service->list_backups(); });
  add_api_route(router, group, host, "get_general_session_settings", [](const RequestScope& scope) {
    return scope.service->get_general_session_settings();
  });
  add_api_route(router, group, host, "list_patients",
                [](const RequestScope& scope) { return scope.service->list_patients(); });
  add_api_route(router, group, host, "list_relation_types",
                [](const RequestScope& scope) { return scope.service->list_relation_types(); });
  add_api_route(router, group, host, "list_access_groups",
                [](const RequestScope& scope) { return scope.service->list_access_groups(); });
  add_api_route(router, group, host, "list_users",
                [](const RequestScope& scope) { return scope.service->list_users(); });
  add_api_route(router, group, host, "list_roles",
                [](const RequestScope& scope) { return scope.service->list_roles(); });
}

}  // namespace keldrin::server
