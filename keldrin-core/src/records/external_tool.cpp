#include "keldrin/core/records/external_tool.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

std::vector<ExternalTool> parse_external_tools(std::vector<json::Value> elements) {
  std::vector<ExternalTool> tools;
  tools.reserve(elements.size());
  for (const json::Value& element : elements) {
    try {
      tools.push_back(json::from_value<ExternalTool>(element));
    } catch (const json::ReadError&) {
      // Dropped by design: the caller counts what is missing and warns once.
    }
  }
  return tools;
}

}  // namespace keldrin::records

namespace keldrin::records {

// Defaults apply only to absent keys: null fails the entry, also for `id` and
// `argsTemplate`.
KELDRIN_JSON_RECORD(ExternalTool, "ExternalTool",
                    def("id", &ExternalTool::id),
                    req("name", &ExternalTool::name),
                    req("exePath", &ExternalTool::exe_path),
                    def("argsTemplate", &ExternalTool::args_template),
                    def("sendIdentity", &ExternalTool::send_identity, false))

}  // namespace keldrin::records
