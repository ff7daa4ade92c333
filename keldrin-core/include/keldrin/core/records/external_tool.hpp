#pragma once
// One external program of the workstation settings, and the lenient reading of the
// settings' list of them: an entry that does not read is dropped on its own, so one bad
// entry never costs the user the whole settings file.

#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct ExternalTool {
  std::string id;
  std::string name;
  std::string exe_path;
  std::string args_template;
  bool send_identity = false;

  bool operator==(const ExternalTool&) const = default;
};
KELDRIN_JSON_DECLARE(ExternalTool)

// The elements that read as an ExternalTool (an object by key, an array by position), in
// their order; the others are dropped silently. The caller compares the lengths to warn.
std::vector<ExternalTool> parse_external_tools(std::vector<json::Value> elements);

// The list as it is stored, in the same order: white space trimmed from id, name, program
// path and argument template; the id lower-cased (ASCII), or a new UUID when it was blank.
std::vector<ExternalTool> normalize_tools(std::vector<ExternalTool> tools);

}  // namespace keldrin::records
