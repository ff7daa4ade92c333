#pragma once
// The patient tools and the pieces of them that carry rules of their own. No tool returns a
// patient's contact details; the write tools return the patient only when the call may
// also read patients.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/util/name_search.hpp"

namespace keldrin::mcp_server {

// search_patients answers at most this many patients.
inline constexpr std::size_t kPatientSearchKeep = 100;

// Filters of the patient search that the assistant may not use: contact, custom-field and
// patient tag and taxonomy filters would let it probe data it cannot read.
inline constexpr std::array<std::string_view, 8> kForbiddenPatientFilters = {
    "phone",
    "email",
    "customFieldFilters",
    "patientTagIds",
    "patientTaxonomyNodeIds",
    "patientTaxonomyNodeGroups",
    "patientTaxonomyNodeNotIds",
    "patientTaxonomyExpr"};

// AuthorizationError "These patient filters are not available through MCP" when any of them
// is present, null included: the patient and document searches refuse them alike.
void refuse_forbidden_patient_filters(const nlohmann::json& arguments);

// Keeps, in order and in place, the patients whose last name or else first name matches;
// stops examining once `keep` have passed.
void filter_patients_by_name(std::vector<records::Patient>& patients,
                             const util::NameMatcher& query, std::size_t keep);

ToolResult search_patients_tool(const ToolCall& call);
ToolResult get_patient_tool(const ToolCall& call);
ToolResult create_patient_tool(const ToolCall& call);
ToolResult update_patient_tool(const ToolCall& call);
ToolResult delete_patient_tool(const ToolCall& call);

}  // namespace keldrin::mcp_server
