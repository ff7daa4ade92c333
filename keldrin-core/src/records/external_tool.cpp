#include "keldrin/core/records/external_tool.hpp"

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
