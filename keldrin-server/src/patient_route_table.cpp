#include "keldrin/core/api/job_args.hpp"
#include "keldrin/core/api/patient_args.hpp"
#include "keldrin/server/patient_routes.hpp"
#include "keldrin/server/route_frame.hpp"
#include "keldrin/server/route_table.hpp"

namespace keldrin::server {
namespace {

template <class T>
using Body = JsonBody<T>;

}  // namespace

void register_patient_routes(RouteTable& table) {
  const auto add = [&table](std::string_view operation, auto handler) {
    add_api_route(table.router, table.groups.main, table.context, operation, std::move(handler));
  };
  using Host = HostContext&;
  using Scope = const RequestScope&;
  using Caller = const Session&;

  // Outside-system links.
  add("link_external_patient",
      [](Host host, Scope scope, Caller caller, Body<api::LinkExternalPatientArgs> body) {
        auto& args = body.value;
        return link_external_patient_route({host, caller, scope}, std::move(args.patient_id),
                                           std::move(args.system), std::move(args.instance),
                                           std::move(args.external_id), std::move(args.label));
      });
  add("unlink_external_patient",
      [](Host host, Scope scope, Caller caller, Body<api::UnlinkExternalPatientArgs> body) {
        return unlink_external_patient_route(
            {host, caller, scope}, std::move(body.value.patient_id), std::move(body.value.link_id));
      });

  // Patients.
  add("create_patient",
      [](Host host, Scope scope, Caller caller, Body<records::CreatePatientRequest> body) {
        return create_patient_route({host, caller, scope}, std::move(body.value));
      });
  add("get_patient", [](Host host, Scope scope, Caller caller, Body<api::GetPatientArgs> body) {
    return get_patient_route({host, caller, scope}, std::move(body.value.id));
  });
  add("update_patient",
      [](Host host, Scope scope, Caller caller, Body<records::UpdatePatientRequest> body) {
        return update_patient_route({host, caller, scope}, std::move(body.value));
      });
  add("delete_patient",
      [](Host host, Scope scope, Caller caller, Body<api::DeletePatientArgs> body) {
        delete_patient_route({host, caller, scope}, std::move(body.value.id),
                             std::move(body.value.expected_updated_at));
        return JsonNull{};
      });
  add("set_patient_custom_fields",
      [](Host host, Scope scope, Caller caller, Body<api::SetPatientCustomFieldsArgs> body) {
        set_patient_custom_fields_route({host, caller, scope}, std::move(body.value.patient_id),
                                        std::move(body.value.values), body.value.expected_version);
        return JsonNull{};
      });
  add("search_patients",
      [](Host host, Scope scope, Caller caller, Body<records::SearchRequest> body) {
        return search_patients_route({host, caller, scope}, std::move(body.value));
      });

  // Milestone overrides.
  add("set_milestone_override",
      [](Host host, Scope scope, Caller caller, Body<api::SetMilestoneOverrideArgs> body) {
        set_milestone_override_route({host, caller, scope}, std::move(body.value.patient_id),
                                     std::move(body.value.node_id), std::move(body.value.role),
                                     std::move(body.value.document_id));
        return JsonNull{};
      });
  add("clear_milestone_override",
      [](Host host, Scope scope, Caller caller, Body<api::ClearMilestoneOverrideArgs> body) {
        clear_milestone_override_route({host, caller, scope}, std::move(body.value.patient_id),
                                       std::move(body.value.node_id), std::move(body.value.role));
        return JsonNull{};
      });

  // Relations.
  add("create_relation_type",
      [](Host host, Scope scope, Caller caller, Body<records::CreateRelationTypeRequest> body) {
        return create_relation_type_route({host, caller, scope}, std::move(body.value));
      });
  add("update_relation_type",
      [](Host host, Scope scope, Caller caller, Body<records::UpdateRelationTypeRequest> body) {
        return update_relation_type_route({host, caller, scope}, std::move(body.value));
      });
  add("delete_relation_type",
      [](Host host, Scope scope, Caller caller, Body<api::DeleteRelationTypeArgs> body) {
        delete_relation_type_route({host, caller, scope}, std::move(body.value.id));
        return JsonNull{};
      });
  add("create_patient_relation",
      [](Host host, Scope scope, Caller caller, Body<records::CreatePatientRelationRequest> body) {
        return create_patient_relation_route({host, caller, scope}, std::move(body.value));
      });
  add("delete_patient_relation",
      [](Host host, Scope scope, Caller caller, Body<api::DeletePatientRelationArgs> body) {
        delete_patient_relation_route({host, caller, scope}, std::move(body.value.id));
        return JsonNull{};
      });

  // Custom-field definitions.
  add("create_custom_field",
      [](Host host, Scope scope, Caller caller, Body<records::CreateCustomFieldRequest> body) {
        return create_custom_field_route({host, caller, scope}, std::move(body.value));
      });
  add("update_custom_field",
      [](Host host, Scope scope, Caller caller, Body<records::UpdateCustomFieldRequest> body) {
        return update_custom_field_route({host, caller, scope}, std::move(body.value));
      });
  add("delete_custom_field",
      [](Host host, Scope scope, Caller caller, Body<api::DeleteCustomFieldArgs> body) {
        delete_custom_field_route({host, caller, scope}, std::move(body.value.id),
                                  body.value.expected_version);
        return JsonNull{};
      });

  // Backups and the audit log.
  add("create_backup", [](Host host, Scope scope) { return create_backup_route(host, scope); });
  add("search_audit_log",
      [](Host host, Scope scope, Caller caller, Body<records::AuditSearchRequest> body) {
        return search_audit_log_route({host, caller, scope}, std::move(body.value));
      });
}

void register_update_routes(RouteTable& table) {
  std::weak_ptr<HostContext> weak = table.context;
  table.add(table.groups.update, "GET", "/update/manifest", [weak](Request&) {
    auto host = weak.lock();
    return host ? update_manifest_response(*host) : Response::status_only(503);
  });
  UpdateDownload download{.gate = table.gates.update_downloads,
                          .gate_slot = gate_slot::update_downloads};
  table.add(table.groups.update, "GET", "/update/kdu", [weak, download](Request& request) {
    auto host = weak.lock();
    return host ? update_package_response(*host, request, download) : Response::status_only(503);
  });
}

}  // namespace keldrin::server
