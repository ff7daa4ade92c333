#pragma once
// A taxonomy node chosen for a patient, with the teeth it applies to. Written compact in
// command answers (the patient taxonomy read holds a list of them under `items`).

#include <cstdint>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct NodeSelection {
  std::string node_id;
  std::vector<std::int64_t> teeth;  // FDI tooth numbers; absent reads as none, written as []

  bool operator==(const NodeSelection&) const = default;
};
KELDRIN_JSON_DECLARE(NodeSelection)

}  // namespace keldrin::records
