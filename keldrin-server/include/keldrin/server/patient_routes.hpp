#pragma once
// What the host's routes for patient records, their outside links, milestone overrides,
// relations, custom fields, backups and the audit log do between the frame's decoding of the
// body and its answer: call the operation on the caller's scope service, then append the
// route's audit row (after success only; a failed append never changes the answer). Each
// runs on a worker thread and throws the operation's AppError unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/audit.hpp"
#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/records/external_links.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_checks.hpp"
#include "keldrin/server/http.hpp"

namespace keldrin::auth {
class RolePolicy;
}

namespace keldrin::server {

struct HostContext;

// One admitted request as a handler sees it: the host, the signed-in caller and the service
// of the caller's scope.
struct RouteCall {
  HostContext& context;
  const Session& session;
  const RequestScope& scope;
};

inline constexpr std::string_view kBackupRunningMessage = "A backup operation is already running";

// What the role may search, sort by and read in a patient search, from the operations
// list_patients, search_patients and get_patient_custom_fields of the live role policy.
db::search_page::SearchRights search_rights_for_role(const auth::RolePolicy& policy,
                                                     std::string_view role);

// --- Outside-system links ------------------------------------------------------------------
records::ExternalLink link_external_patient_route(const RouteCall& call, std::string patient_id,
                                                  std::string system, std::string instance,
                                                  std::string external_id,
                                                  std::optional<std::string> label);
// The removed link's system.
std::string unlink_external_patient_route(const RouteCall& call, std::string patient_id,
                                          std::string link_id);

// --- Patients ------------------------------------------------------------------------------
records::Patient create_patient_route(const RouteCall& call, records::CreatePatientRequest request);
records::Patient get_patient_route(const RouteCall& call, std::string patient_id);
records::Patient update_patient_route(const RouteCall& call, records::UpdatePatientRequest request);
void delete_patient_route(const RouteCall& call, std::string patient_id,
                          std::optional<std::string> expected_updated_at);
void set_patient_custom_fields_route(const RouteCall& call, std::string patient_id,
                                     std::vector<records::CustomFieldValue> values,
                                     std::int64_t expected_version);
// Refuses what the caller's role may not search or sort by before anything runs, then
// reduces the rows to what the role may read.
records::PatientSearchResponse search_patients_route(const RouteCall& call,
                                                     records::SearchRequest request);

// --- Milestone overrides -------------------------------------------------------------------
void set_milestone_override_route(const RouteCall& call, std::string patient_id,
                                  std::string node_id, std::string role,
                                  std::optional<std::string> document_id);
void clear_milestone_override_route(const RouteCall& call, std::string patient_id,
                                    std::string node_id, std::string role);

// --- Relations -----------------------------------------------------------------------------
records::RelationType create_relation_type_route(const RouteCall& call,
                                                 records::CreateRelationTypeRequest request);
records::RelationType update_relation_type_route(const RouteCall& call,
                                                 records::UpdateRelationTypeRequest request);
void delete_relation_type_route(const RouteCall& call, std::string relation_type_id);
records::PatientRelation create_patient_relation_route(
    const RouteCall& call, records::CreatePatientRelationRequest request);
void delete_patient_relation_route(const RouteCall& call, std::string relation_id);

// --- Custom-field definitions --------------------------------------------------------------
records::CustomFieldDefinition create_custom_field_route(const RouteCall& call,
                                                         records::CreateCustomFieldRequest request);
records::CustomFieldDefinition update_custom_field_route(const RouteCall& call,
                                                         records::UpdateCustomFieldRequest request);
void delete_custom_field_route(const RouteCall& call, std::string field_id,
                               std::int64_t expected_version);

// --- Backups and the audit log -------------------------------------------------------------
// One backup at a time on the host: a second request while one runs is refused at once with
// Conflict, never queued. The lock is held by the worker running the backup until the backup
// has ended, whatever became of the request that started it.
records::BackupResult create_backup_route(HostContext& host, const RequestScope& scope);
// Records an export of the activity log when the search was made for one.
records::AuditSearchResponse search_audit_log_route(const RouteCall& call,
                                                    records::AuditSearchRequest request);

struct RouteTable;
// The routes above as POST /api/<operation> in the main group.
void register_patient_routes(RouteTable& table);
// GET /update/manifest and GET /update/kdu in the update group, downloads under the
// update_downloads gate.
void register_update_routes(RouteTable& table);

}  // namespace keldrin::server
