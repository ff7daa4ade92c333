#include <array>
#include <utility>

#include "audit_tools.hpp"
#include "dispatcher.hpp"
#include "patient_tools.hpp"

namespace keldrin::mcp_server {
namespace {

// The arms built so far; catalogue tools missing here answer "Tool not available".
constexpr std::array<std::pair<std::string_view, ToolArm>, 7> kArms = {{
    {"search_patients", &search_patients_tool},
    {"get_patient", &get_patient_tool},
    {"create_patient", &create_patient_tool},
    {"update_patient", &update_patient_tool},
    {"delete_patient", &delete_patient_tool},
    {"query_audit_log", &query_audit_log_tool},
    {"search_audit_log", &search_audit_log_tool},
}};

}  // namespace

ToolArm find_arm(std::string_view tool_name) {
  for (const auto& [name, arm] : kArms) {
    if (name == tool_name) return arm;
  }
  return nullptr;
}

}  // namespace keldrin::mcp_server
