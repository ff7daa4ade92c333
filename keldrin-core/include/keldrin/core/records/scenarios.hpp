#pragma once
// Import scenarios: ordered positions that imported pictures are turned, mirrored and
// tagged by.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A taxonomy node of a position, with the node's name as it is now.
struct ScenarioPositionTag {
  std::string node_id;
  std::string node_name;

  bool operator==(const ScenarioPositionTag&) const = default;
};
KELDRIN_JSON_DECLARE(ScenarioPositionTag)

struct ScenarioPosition {
  std::string id;
  std::string scenario_id;
  std::int32_t position_order = 0;  // 1 for the first position
  std::int32_t rotation = 0;        // degrees: 0, 90, 180 or 270
  bool flip_horizontal = false;
  bool flip_vertical = false;
  std::vector<ScenarioPositionTag> tags;  // ordered by node name

  bool operator==(const ScenarioPosition&) const = default;
};
KELDRIN_JSON_DECLARE(ScenarioPosition)

struct ImportScenario {
  std::string id;
  std::string name;
  std::int32_t position_count = 0;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;                   // the version token an update or delete sends back
  std::vector<ScenarioPosition> positions;  // ascending position_order

  bool operator==(const ImportScenario&) const = default;
};
KELDRIN_JSON_DECLARE(ImportScenario)

// One position as a caller asks for it.
struct CreatePositionRequest {
  std::int32_t rotation = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  std::vector<std::string> node_ids;  // in the caller's order

  bool operator==(const CreatePositionRequest&) const = default;
};
KELDRIN_JSON_DECLARE(CreatePositionRequest)

struct CreateScenarioArgs {
  std::string name;
  std::vector<CreatePositionRequest> positions;

  bool operator==(const CreateScenarioArgs&) const = default;
};
KELDRIN_JSON_DECLARE(CreateScenarioArgs)

struct UpdateScenarioArgs {
  std::string id;
  std::string name;
  std::vector<CreatePositionRequest> positions;
  std::string expected_updated_at;  // the `updatedAt` the caller last read

  bool operator==(const UpdateScenarioArgs&) const = default;
};
KELDRIN_JSON_DECLARE(UpdateScenarioArgs)

struct DeleteScenarioArgs {
  std::string id;
  std::optional<std::string> expected_updated_at;  // absent: delete whatever is stored

  bool operator==(const DeleteScenarioArgs&) const = default;
};
KELDRIN_JSON_DECLARE(DeleteScenarioArgs)

struct GetScenarioArgs {
  std::string id;

  bool operator==(const GetScenarioArgs&) const = default;
};
KELDRIN_JSON_DECLARE(GetScenarioArgs)

}  // namespace keldrin::records
