#include "keldrin/core/records/external_tool.hpp"

#include "keldrin/core/util/record.hpp"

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

}  // namespace keldrin::records
