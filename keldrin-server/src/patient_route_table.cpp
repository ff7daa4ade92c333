#include "keldrin/core/api/patient_args.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/server/patient_routes.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {
namespace {

template <class T>
T body_of(const Request& request) {
  return json::from_json_text<T>(request.body);
}

template <class T>
Response reply(const T& value) {
  return Response::json(200, json::to_json_text(value));
}

Response null_reply() { return Response::json(200, "null"); }

// The call of one admitted request; the authentication layer attached its session and scope.
template <class F>
Handler on_call(const std::shared_ptr<HostContext>& context, F step) {
  std::weak_ptr<HostContext> weak = context;
  return [weak, step](Request& request) -> Response {
    auto host = weak.lock();
    if (!host) return Response::status_only(503);
    if (!request.session || !request.scope) return Response::status_only(500);
    const RouteCall call{*host, *request.session, *request.scope};
    return step(call, request);
  };
}

}  // namespace

void register_patient_routes(RouteTable& table) {
  const auto add = [&](const char* operation, auto step) {
    table.add(table.groups.main, "POST", std::string("/api/") + operation,
              on_call(table.context, step));
  };
  add("create_patient", [](const RouteCall& call, Request& request) {
    return reply(create_patient_route(call, body_of<records::CreatePatientRequest>(request)));
  });
  add("get_patient", [](const RouteCall& call, Request& request) {
    return reply(get_patient_route(call, body_of<api::GetPatientArgs>(request).id));
  });
  add("delete_patient", [](const RouteCall& call, Request& request) {
    auto args = body_of<api::DeletePatientArgs>(request);
    delete_patient_route(call, std::move(args.id), std::move(args.expected_updated_at));
    return null_reply();
  });
  add("set_patient_custom_fields", [](const RouteCall& call, Request& request) {
    auto args = body_of<api::SetPatientCustomFieldsArgs>(request);
    set_patient_custom_fields_route(call, std::move(args.patient_id), std::move(args.values),
                                    args.expected_version);
    return null_reply();
  });
  add("unlink_external_patient", [](const RouteCall& call, Request& request) {
    auto args = body_of<api::UnlinkExternalPatientArgs>(request);
    return reply(
        unlink_external_patient_route(call, std::move(args.patient_id), std::move(args.link_id)));
  });
  add("set_milestone_override", [](const RouteCall& call, Request& request) {
    auto args = body_of<api::SetMilestoneOverrideArgs>(request);
    set_milestone_override_route(call, std::move(args.patient_id), std::move(args.node_id),
                                 std::move(args.role), std::move(args.document_id));
    return null_reply();
  });
  add("clear_milestone_override", [](const RouteCall& call, Request& request) {
    auto args = body_of<api::ClearMilestoneOverrideArgs>(request);
    clear_milestone_override_route(call, std::move(args.patient_id), std::move(args.node_id),
                                   std::move(args.role));
    return null_reply();
  });
  add("delete_relation_type", [](const RouteCall& call, Request& request) {
    delete_relation_type_route(call, body_of<api::DeleteRelationTypeArgs>(request).id);
    return null_reply();
  });
  add("delete_patient_relation", [](const RouteCall& call, Request& request) {
    delete_patient_relation_route(call, body_of<api::DeletePatientRelationArgs>(request).id);
    return null_reply();
  });
  add("delete_custom_field", [](const RouteCall& call, Request& request) {
    auto args = body_of<api::DeleteCustomFieldArgs>(request);
    delete_custom_field_route(call, std::move(args.id), args.expected_version);
    return null_reply();
  });
  add("update_patient", [](const RouteCall& call, Request& request) {
    return reply(update_patient_route(call, body_of<records::UpdatePatientRequest>(request)));
  });
  add("search_patients", [](const RouteCall& call, Request& request) {
    return reply(search_patients_route(call, body_of<records::SearchRequest>(request)));
  });
  add("create_relation_type", [](const RouteCall& call, Request& request) {
    return reply(
        create_relation_type_route(call, body_of<records::CreateRelationTypeRequest>(request)));
  });
  add("update_relation_type", [](const RouteCall& call, Request& request) {
    return reply(
        update_relation_type_route(call, body_of<records::UpdateRelationTypeRequest>(request)));
  });
  add("create_patient_relation", [](const RouteCall& call, Request& request) {
    return reply(create_patient_relation_route(
        call, body_of<records::CreatePatientRelationRequest>(request)));
  });
  add("create_custom_field", [](const RouteCall& call, Request& request) {
    return reply(
        create_custom_field_route(call, body_of<records::CreateCustomFieldRequest>(request)));
  });
  add("update_custom_field", [](const RouteCall& call, Request& request) {
    return reply(
        update_custom_field_route(call, body_of<records::UpdateCustomFieldRequest>(request)));
  });
  add("create_backup",
      [](const RouteCall& call, Request&) { return reply(create_backup_route(call)); });
  add("search_audit_log", [](const RouteCall& call, Request& request) {
    return reply(search_audit_log_route(call, body_of<records::AuditSearchRequest>(request)));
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
