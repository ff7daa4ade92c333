#include "keldrin/server/patient_routes.hpp"

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {
namespace {

const service::ClinicService& service_of(const RouteCall& call) {
  if (!call.scope.service) throw AppError::io("the request scope holds no service");
  return *call.scope.service;
}

void audit(const RouteCall& call, std::string_view action, std::string_view entity_type,
           std::optional<std::string_view> entity_id, std::optional<std::string_view> patient_id,
           std::optional<std::string_view> details) {
  write_route_audit(call.context, call.session,
                    RouteAuditEntry{action, entity_type, entity_id, patient_id, details});
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

db::search_page::SearchRights search_rights_for_role(const auth::RolePolicy& policy,
                                                     std::string_view role) {
  return db::search_page::SearchRights{
      .contact_details = auth::permission_allows(policy, role, "list_patients"),
      .birth_date = auth::permission_allows(policy, role, "search_patients"),
      .custom_fields = auth::permission_allows(policy, role, "get_patient_custom_fields"),
  };
}

// --- Outside-system links ------------------------------------------------------------------

records::ExternalLink link_external_patient_route(const RouteCall& call, std::string patient_id,
                                                  std::string system, std::string instance,
                                                  std::string external_id,
                                                  std::optional<std::string> label) {
  auto link = service_of(call).link_external_patient(
      patient_id, std::move(system), std::move(instance), std::move(external_id), std::move(label));
  const std::string details = link.system + " linked";
  audit(call, "update", "patient", patient_id, patient_id, details);
  return link;
}

std::string unlink_external_patient_route(const RouteCall& call, std::string patient_id,
                                          std::string link_id) {
  auto system = service_of(call).unlink_external_patient(patient_id, std::move(link_id));
  const std::string details = system + " unlinked";
  audit(call, "update", "patient", patient_id, patient_id, details);
  return system;
}

// --- Patients ------------------------------------------------------------------------------

records::Patient create_patient_route(const RouteCall& call,
                                      records::CreatePatientRequest request) {
  auto patient = service_of(call).create_patient(std::move(request));
  audit(call, "create", "patient", patient.id, patient.id, "created a patient record");
  return patient;
}

records::Patient get_patient_route(const RouteCall& call, std::string patient_id) {
  auto patient = service_of(call).get_patient(patient_id);
  write_read_audit(call.context, call.session, "patient", patient_id, patient_id,
                   "viewed a patient record");
  return patient;
}

records::Patient update_patient_route(const RouteCall& call,
                                      records::UpdatePatientRequest request) {
  auto patient = service_of(call).update_patient(std::move(request));
  // The stored record names the patient that changed, whatever the request spelled.
  audit(call, "update", "patient", patient.id, patient.id, "updated a patient record");
  return patient;
}

void delete_patient_route(const RouteCall& call, std::string patient_id,
                          std::optional<std::string> expected_updated_at) {
  service_of(call).delete_patient(patient_id, std::move(expected_updated_at));
  audit(call, "delete", "patient", patient_id, patient_id,
        "deleted a patient record (cascaded its documents, tags and taxonomy)");
}

void set_patient_custom_fields_route(const RouteCall& call, std::string patient_id,
                                     std::vector<records::CustomFieldValue> values,
                                     std::int64_t expected_version) {
  // The count is what the client sent, not what survived the operation's own checks.
  const std::string details =
      fmt::format("replaced the patient's custom-field values ({} value(s))", values.size());
  service_of(call).set_patient_custom_fields(patient_id, std::move(values), expected_version);
  audit(call, "custom_field_set", "patient", patient_id, patient_id, details);
}

records::PatientSearchResponse search_patients_route(const RouteCall& call,
                                                     records::SearchRequest request) {
  if (!call.context.role_policy) throw AppError::io("the host holds no role policy");
  const auto rights = search_rights_for_role(*call.context.role_policy, call.session.role);
  db::search_page::check_search_rights(rights, request);
  auto response = service_of(call).search_patients(std::move(request));
  db::search_page::redact_search_results(response, rights);
  write_read_audit(call.context, call.session, "patient", std::nullopt, std::nullopt,
                   "searched patient records");
  return response;
}

// --- Milestone overrides -------------------------------------------------------------------

void set_milestone_override_route(const RouteCall& call, std::string patient_id,
                                  std::string node_id, std::string role,
                                  std::optional<std::string> document_id) {
  const std::string details = "pinned the '" + role + "' milestone for taxonomy node " + node_id;
  const std::optional<std::string> entity = document_id;
  service_of(call).set_milestone_override(patient_id, std::move(node_id), std::move(role),
                                          std::move(document_id));
  audit(call, "milestone_set", "document", view(entity), patient_id, details);
}

void clear_milestone_override_route(const RouteCall& call, std::string patient_id,
                                    std::string node_id, std::string role) {
  const std::string details =
      "removed the manual '" + role + "' milestone for taxonomy node " + node_id;
  service_of(call).clear_milestone_override(patient_id, std::move(node_id), std::move(role));
  audit(call, "milestone_clear", "document", std::nullopt, patient_id, details);
}

// --- Relations -----------------------------------------------------------------------------

records::RelationType create_relation_type_route(const RouteCall& call,
                                                 records::CreateRelationTypeRequest request) {
  auto type = service_of(call).create_relation_type(std::move(request));
  audit(call, "relation_type_create", "relation_type", type.id, std::nullopt,
        "created a relation type");
  return type;
}

records::RelationType update_relation_type_route(const RouteCall& call,
                                                 records::UpdateRelationTypeRequest request) {
  const std::string id = request.id;
  auto type = service_of(call).update_relation_type(std::move(request));
  audit(call, "relation_type_update", "relation_type", id, std::nullopt, "updated a relation type");
  return type;
}

void delete_relation_type_route(const RouteCall& call, std::string relation_type_id) {
  service_of(call).delete_relation_type(relation_type_id);
  audit(call, "relation_type_delete", "relation_type", relation_type_id, std::nullopt,
        "removed a relation type");
}

records::PatientRelation create_patient_relation_route(
    const RouteCall& call, records::CreatePatientRelationRequest request) {
  // A symmetric type may store the pair swapped; the row names the patient the client chose.
  const std::string source = request.source_patient_id;
  auto relation = service_of(call).create_patient_relation(std::move(request));
  audit(call, "relation_create", "patient_relation", relation.id, source,
        "linked two patient records");
  return relation;
}

void delete_patient_relation_route(const RouteCall& call, std::string relation_id) {
  service_of(call).delete_patient_relation(relation_id);
  audit(call, "relation_delete", "patient_relation", relation_id, std::nullopt,
        "removed a link between two patient records");
}

// --- Custom-field definitions --------------------------------------------------------------

records::CustomFieldDefinition create_custom_field_route(
    const RouteCall& call, records::CreateCustomFieldRequest request) {
  // The label stays out of the trail; the type and scope are as the client sent them.
  const std::string details =
      "created a '" + request.field_type + "' custom field on the " + request.scope + " scope";
  auto field = service_of(call).create_custom_field(std::move(request));
  audit(call, "create", "custom_field", field.id, std::nullopt, details);
  return field;
}

records::CustomFieldDefinition update_custom_field_route(
    const RouteCall& call, records::UpdateCustomFieldRequest request) {
  const std::string id = request.id;
  auto field = service_of(call).update_custom_field(std::move(request));
  audit(call, "update", "custom_field", id, std::nullopt, "updated a custom-field definition");
  return field;
}

void delete_custom_field_route(const RouteCall& call, std::string field_id,
                               std::int64_t expected_version) {
  service_of(call).delete_custom_field(field_id, expected_version);
  audit(call, "delete", "custom_field", field_id, std::nullopt,
        "deleted a custom-field definition and every stored value for it");
}

// --- Backups and the audit log -------------------------------------------------------------

records::BackupResult create_backup_route(HostContext& host, const RequestScope& scope) {
  const auto& lock = host.backup_lock;
  if (!lock || !lock->try_acquire()) throw AppError::conflict(std::string(kBackupRunningMessage));
  // Released when this worker is done with the backup. A request that timed out meanwhile
  // has its answer already; the backup still owns the lock until it has really ended.
  struct Release {
    Gate& gate;
    ~Release() { gate.release(); }
  } release{*lock};
  if (!scope.service) throw AppError::io("the request scope holds no service");
  return scope.service->create_backup();
}

records::AuditSearchResponse search_audit_log_route(const RouteCall& call,
                                                    records::AuditSearchRequest request) {
  const bool for_export = request.for_export;
  auto response = service_of(call).search_audit_log(std::move(request));
  if (for_export) {
    const std::string details =
        fmt::format("activity-log CSV export served to a networked client: {} of {} matching rows",
                    response.entries.size(), response.total);
    audit(call, "export", "database", std::nullopt, std::nullopt, details);
  }
  return response;
}

}  // namespace keldrin::server
