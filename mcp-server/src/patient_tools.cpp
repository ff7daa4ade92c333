#include "patient_tools.hpp"

#include <array>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "readers.hpp"
#include "tool_records.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

constexpr std::string_view kAllPatients =
    "SELECT * FROM patients ORDER BY last_name ASC, first_name ASC";

constexpr std::array<std::string_view, 7> kClearableFields = {
    "gender", "phone", "email", "address", "referringPractitioner", "notes", "insuranceId"};

std::vector<records::Patient> read_all_patients(db::Pool& pool) {
  std::vector<records::Patient> patients;
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(kAllPatients);
  while (statement.step()) patients.push_back(db::decode_patient_row(statement));
  return patients;
}

// The id of get_patient, read with sentences of its own.
std::string patient_id_argument(const json* arguments) {
  if (arguments == nullptr || !arguments->is_object() || !arguments->contains("id")) {
    throw AppError::validation("Missing required parameter: id");
  }
  const json& id = (*arguments)["id"];
  if (!id.is_string()) throw AppError::validation("Parameter 'id' must be a string");
  util::UuidParse parsed = util::parse_uuid(id.get<std::string>());
  if (!parsed) throw AppError::validation(db::kInvalidUuidPrefix + parsed.error);
  return parsed.canonical;
}

std::string canonical_id(const std::string& text) {
  util::UuidParse parsed = util::parse_uuid(text);
  if (!parsed) throw AppError::validation(db::kInvalidUuidPrefix + parsed.error);
  return parsed.canonical;
}

ToolResult patient_write_answer(const ToolCall& call, records::Patient&& patient) {
  const std::int64_t count =
      db::document_repository::count_for_patient(call.handler.pool, patient.id);
  const json ack = acknowledgement(patient.id);
  return read_gated_record_result(call, "patients:read", to_detail(std::move(patient), count), ack);
}

}  // namespace

void refuse_forbidden_patient_filters(const nlohmann::json& arguments) {
  for (std::string_view filter : kForbiddenPatientFilters) {
    if (arguments.contains(std::string(filter))) {
      throw AppError::authorization("These patient filters are not available through MCP");
    }
  }
}

void filter_patients_by_name(std::vector<records::Patient>& patients,
                             const util::NameMatcher& query, std::size_t keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < patients.size() && kept < keep; ++i) {
    records::Patient& patient = patients[i];
    const bool passes = query.matches_everything ||
                        util::name_query_matches(query, patient.last_name) ||
                        util::name_query_matches(query, patient.first_name);
    if (!passes) continue;
    if (kept != i) patients[kept] = std::move(patient);
    ++kept;
  }
  patients.resize(kept);
}

ToolResult search_patients_tool(const ToolCall& call) {
  std::string query;
  if (call.arguments != nullptr && call.arguments->is_object()) {
    refuse_forbidden_patient_filters(*call.arguments);
    if (const auto found = call.arguments->find("query"); found != call.arguments->end()) {
      if (!found->is_string()) throw AppError::validation("Parameter 'query' must be a string");
      query = found->get<std::string>();
    }
  }
  const util::NameMatcher matcher = util::NameMatcher::from_query(query);
  std::vector<records::Patient> patients = read_all_patients(*call.handler.pool);
  filter_patients_by_name(patients, matcher, kPatientSearchKeep);
  std::vector<McpPatientListItem> items;
  items.reserve(patients.size());
  for (records::Patient& patient : patients) items.push_back(to_list_item(std::move(patient)));
  return record_text_result(items);
}

ToolResult delete_patient_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id = canonical_id(required_string_arg(arguments, "id"));
  const records::Patient patient = db::patient_repository::get(call.handler.pool, id);
  // Counted before the deletion: documents added meanwhile go with the patient uncounted.
  const std::int64_t count = db::document_repository::count_for_patient(call.handler.pool, id);
  call.handler.local_service->delete_patient(id, std::nullopt);
  return read_gated_text_result(call, "patients:read",
                                "Deleted patient " + patient.first_name + " " + patient.last_name +
                                    " and " + std::to_string(count) + " associated document(s)",
                                id);
}

ToolResult get_patient_tool(const ToolCall& call) {
  const std::string id = patient_id_argument(call.arguments);
  records::Patient patient = db::patient_repository::get(call.handler.pool, id);
  const std::int64_t count = db::document_repository::count_for_patient(call.handler.pool, id);
  return record_text_result(to_detail(std::move(patient), count));
}

ToolResult create_patient_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  records::CreatePatientRequest request;
  request.first_name = required_string_arg(arguments, "firstName");
  request.last_name = required_string_arg(arguments, "lastName");
  request.date_of_birth = required_string_arg(arguments, "dateOfBirth");
  request.gender = optional_string_arg(arguments, "gender");
  request.phone = optional_string_arg(arguments, "phone");
  request.email = optional_string_arg(arguments, "email");
  request.address = optional_string_arg(arguments, "address");
  request.referring_practitioner = optional_string_arg(arguments, "referringPractitioner");
  request.notes = optional_string_arg(arguments, "notes");
  request.insurance_id = optional_string_arg(arguments, "insuranceId");
  // The service checks the fields as for every other writer of patients (a blank name or an
  // impossible date is refused before anything is stored) and makes the patient's folder.
  return patient_write_answer(call, call.handler.local_service->create_patient(std::move(request)));
}

ToolResult update_patient_tool(const ToolCall& call) {
  const json& arguments = require_arguments(call.arguments);
  const std::string id_text = required_string_arg(arguments, "id");
  bool any_field = false;
  for (std::string_view name : {"firstName", "lastName", "dateOfBirth"}) {
    const auto found = arguments.find(std::string(name));
    if (found != arguments.end() && found->is_string()) any_field = true;
  }
  for (std::string_view name : kClearableFields) {
    if (arguments.contains(std::string(name))) any_field = true;
  }
  if (!any_field) throw AppError::validation("At least one patient field is required");

  const std::string id = canonical_id(id_text);
  const records::Patient stored = db::patient_repository::get(call.handler.pool, id);

  records::UpdatePatientRequest request;
  request.id = id;
  request.first_name = optional_string_arg(arguments, "firstName");
  request.last_name = optional_string_arg(arguments, "lastName");
  request.date_of_birth = optional_string_arg(arguments, "dateOfBirth");
  request.gender = nullable_string_arg(arguments, "gender");
  request.phone = nullable_string_arg(arguments, "phone");
  request.email = nullable_string_arg(arguments, "email");
  request.address = nullable_string_arg(arguments, "address");
  request.referring_practitioner = nullable_string_arg(arguments, "referringPractitioner");
  request.notes = nullable_string_arg(arguments, "notes");
  request.insurance_id = nullable_string_arg(arguments, "insuranceId");
  // Written only over the version just read: a change made meanwhile is a Conflict, never
  // silently overwritten.
  request.updated_at = stored.updated_at;
  return patient_write_answer(call, call.handler.local_service->update_patient(std::move(request)));
}

}  // namespace keldrin::mcp_server
