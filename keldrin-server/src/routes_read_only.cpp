#include "keldrin/core/api/account_args.hpp"
#include "keldrin/core/api/job_args.hpp"
#include "keldrin/core/api/patient_args.hpp"
#include "keldrin/core/records/accounts.hpp"
#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/records/clinic_config.hpp"
#include "keldrin/core/records/external_links.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/template_records.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/server/host_routes.hpp"
#include "keldrin/server/route_frame.hpp"

namespace keldrin::server {

void register_read_only_routes(RouteTable& table) {
  // What a caller confined to access groups may see is decided by the service of its scope;
  // these routes add nothing to it. Routes without an argument never read the body.
  add_api_route(table, "list_backups",
                [](const RequestScope& scope) { return scope.service->list_backups(); });
  add_api_route(table, "get_general_session_settings", [](const RequestScope& scope) {
    return scope.service->get_general_session_settings();
  });
  add_api_route(table, "get_data_volume_space",
                [](const RequestScope& scope) { return scope.service->get_data_volume_space(); });
  add_api_route(table, "get_clinic_config",
                [](const RequestScope& scope) { return scope.service->get_clinic_config(); });
  add_api_route(table, "list_patients",
                [](const RequestScope& scope) { return scope.service->list_patients(); });
  add_api_route(table, "list_relation_types",
                [](const RequestScope& scope) { return scope.service->list_relation_types(); });
  add_api_route(table, "list_access_groups",
                [](const RequestScope& scope) { return scope.service->list_access_groups(); });
  add_api_route(table, "list_users",
                [](const RequestScope& scope) { return scope.service->list_users(); });
  add_api_route(table, "list_roles",
                [](const RequestScope& scope) { return scope.service->list_roles(); });

  add_api_route(table, "list_patient_groups",
                [](const RequestScope& scope, JsonBody<api::ListPatientGroupsArgs> body) {
                  return scope.service->list_patient_groups(std::move(body.value.patient_id));
                });
  add_api_route(table, "list_user_groups",
                [](const RequestScope& scope, JsonBody<api::ListUserGroupsArgs> body) {
                  return scope.service->list_user_groups(std::move(body.value.user_id));
                });
  add_api_route(table, "list_external_links",
                [](const RequestScope& scope, JsonBody<api::ListExternalLinksArgs> body) {
                  return scope.service->list_external_links(std::move(body.value.patient_id));
                });
  add_api_route(table, "resolve_external_link",
                [](const RequestScope& scope, JsonBody<api::ResolveExternalLinkArgs> body) {
                  auto& args = body.value;
                  return scope.service->resolve_external_link(std::move(args.system),
                                                              std::move(args.instance),
                                                              std::move(args.external_id));
                });
  add_api_route(table, "list_custom_fields",
                [](const RequestScope& scope, JsonBody<api::ListCustomFieldsArgs> body) {
                  return scope.service->list_custom_fields(std::move(body.value.scope));
                });
  add_api_route(table, "list_milestone_overrides",
                [](const RequestScope& scope, JsonBody<api::ListMilestoneOverridesArgs> body) {
                  return scope.service->list_milestone_overrides(std::move(body.value.patient_id));
                });
  add_api_route(table, "list_patient_relations",
                [](const RequestScope& scope, JsonBody<api::ListPatientRelationsArgs> body) {
                  return scope.service->list_patient_relations(std::move(body.value.patient_id));
                });
  add_api_route(table, "get_patient_custom_fields",
                [](const RequestScope& scope, JsonBody<api::GetPatientCustomFieldsArgs> body) {
                  return scope.service->get_patient_custom_fields(std::move(body.value.patient_id));
                });
  add_api_route(table, "list_patients_page",
                [](const RequestScope& scope, JsonBody<records::PatientPageRequest> body) {
                  return scope.service->list_patients_page(std::move(body.value));
                });
  // On the host's own service the raw-folder restore always refuses (the clinic is open);
  // the route only carries that answer.
  add_api_route(table, "restore_backup",
                [](const RequestScope& scope, JsonBody<api::RestoreBackupArgs> body) {
                  scope.service->restore_backup(std::move(body.value.backup_name));
                  return JsonNull{};
                });
}

}  // namespace keldrin::server
