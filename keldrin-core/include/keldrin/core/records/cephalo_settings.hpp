#pragma once
// Settings of the bridge to the external cephalometric analysis program, kept as compact
// JSON in the clinic settings. Every member has a default, so an empty object is valid.
// Reading checks shape and types only; the settings check applies the value rules
// before they are stored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A file-name rule for exports taken in from the program: files matching `pattern`
// receive the document tag nodes `node_ids`.
struct CephaloImportRule {
  std::string pattern;
  std::vector<std::string> node_ids;

  bool operator==(const CephaloImportRule&) const = default;
};
KELDRIN_JSON_DECLARE(CephaloImportRule)

struct CephaloSettings {
  std::vector<std::string> push_node_ids;    // document tag nodes: the push list
  std::vector<std::string> import_node_ids;  // document tag nodes: the import list
  std::vector<CephaloImportRule> import_rules;
  bool auto_pull_on_focus = true;

  bool operator==(const CephaloSettings&) const = default;
};
KELDRIN_JSON_DECLARE(CephaloSettings)

// The settings of the stored settings row: a missing row, or text that does not read,
// gives the defaults.
CephaloSettings cephalo_settings_from_stored(const std::optional<std::string_view>& text);

}  // namespace keldrin::records
