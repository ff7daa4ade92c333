#pragma once
// Import scenarios: ordered positions that imported pictures are turned, mirrored and
// tagged by.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keldrin::records {

struct ScenarioPositionTag {
  std::string node_id;
  std::string node_name;
};

struct ScenarioPosition {
  std::string id;
  std::string scenario_id;
  std::int32_t position_order = 0;
  std::int32_t rotation = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  std::vector<ScenarioPositionTag> tags;
};

struct ImportScenario {
  std::string id;
  std::string name;
  std::int32_t position_count = 0;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;
  std::vector<ScenarioPosition> positions;
};

struct CreatePositionRequest {
  std::int32_t rotation = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  std::vector<std::string> node_ids;
};

}  // namespace keldrin::records
