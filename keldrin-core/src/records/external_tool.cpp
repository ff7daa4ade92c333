#include "keldrin/core/records/external_tool.hpp"

#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::records {

std::vector<ExternalTool> parse_external_tools(std::vector<json::Value> elements) {
  // Dropped by design: the caller counts what is missing and warns once.
  return json::from_value<json::TolerantList<ExternalTool>>(json::Value::array(std::move(elements)))
      .items;
}

}  // namespace keldrin::records

namespace keldrin::records {

// Defaults apply only to absent keys: null fails the entry, also for `id` and
// `argsTemplate`.
KELDRIN_JSON_RECORD(ExternalTool, "ExternalTool", def("id", &ExternalTool::id),
                    req("name", &ExternalTool::name), req("exePath", &ExternalTool::exe_path),
                    def("argsTemplate", &ExternalTool::args_template),
                    def("sendIdentity", &ExternalTool::send_identity, false))

std::vector<ExternalTool> normalize_tools(std::vector<ExternalTool> tools) {
  for (ExternalTool& tool : tools) {
    std::string id(util::trim_white_space(tool.id));
    // Ids are matched case-blind by the launch menu; a blank one would collide, so it gets its own.
    if (id.empty()) {
      id = util::new_uuid_v4();
    } else {
      for (char& c : id) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    tool.id = std::move(id);
    tool.name = std::string(util::trim_white_space(tool.name));
    tool.exe_path = std::string(util::trim_white_space(tool.exe_path));
    tool.args_template = std::string(util::trim_white_space(tool.args_template));
  }
  return tools;
}

}  // namespace keldrin::records
