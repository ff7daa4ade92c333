#include "audit_summary.hpp"

#include <algorithm>

#include "catalogue.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::mcp_server {

using nlohmann::json;

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  return util::canonical_uuid(util::trim_white_space(text));
}

std::optional<std::string> summarize_audit_parameters(std::string_view tool_name,
                                                      const json* arguments) {
  if (arguments == nullptr || !arguments->is_object() || arguments->empty()) return std::nullopt;
  const json schema = tool_schemas(tool_name);
  const auto properties = schema.find("properties");
  const bool has_properties = properties != schema.end() && properties->is_object();

  json summary = json::object();
  summary["fieldCount"] = arguments->size();
  std::size_t budget = kSummaryIdBudget;
  bool truncated = false;

  for (std::string_view name : kIdentifierArguments) {
    const std::string key(name);
    if (!has_properties || !properties->contains(key)) continue;
    const auto value = arguments->find(key);
    if (value == arguments->end()) continue;
    if (value->is_string()) {
      std::optional<std::string> id = canonical_uuid_text(value->get<std::string>());
      if (!id) continue;
      if (budget == 0) {
        truncated = true;
        continue;
      }
      summary[key] = std::move(*id);
      --budget;
    } else if (value->is_array()) {
      const std::size_t limit = std::min(budget, kSummaryIdsPerArray);
      std::vector<std::string> kept;
      for (const json& element : *value) {
        if (!element.is_string()) continue;
        std::optional<std::string> id = canonical_uuid_text(element.get<std::string>());
        if (!id) continue;
        kept.push_back(std::move(*id));
        if (kept.size() == limit + 1) break;
      }
      if (kept.size() == limit + 1) {
        kept.pop_back();
        truncated = true;
      }
      if (!kept.empty()) {
        budget -= kept.size();
        summary[key] = std::move(kept);
      }
    }
  }
  if (truncated) summary["idsTruncated"] = true;
  return summary.dump();
}

}  // namespace keldrin::mcp_server
