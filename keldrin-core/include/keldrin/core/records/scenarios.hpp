#pragma once
// Import scenarios: ordered positions that imported pictures are turned, mirrored and
// tagged by.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// A taxonomy node of a position, with the node's name as it is now.
struct ScenarioPositionTag {
  std::string node_id;
  std::string node_name;

  bool operator==(const ScenarioPositionTag&) const = default;
};
KELDRIN_JSON_RECORD(ScenarioPositionTag, "ScenarioPositionTag", req("nodeId", &ScenarioPositionTag::node_id),
                    req("nodeName", &ScenarioPositionTag::node_name))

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
KELDRIN_JSON_RECORD(ScenarioPosition, "ScenarioPosition", req("id", &ScenarioPosition::id),
                    req("scenarioId", &ScenarioPosition::scenario_id),
                    req("positionOrder", &ScenarioPosition::position_order),
                    req("rotation", &ScenarioPosition::rotation),
                    req("flipHorizontal", &ScenarioPosition::flip_horizontal),
                    req("flipVertical", &ScenarioPosition::flip_vertical),
                    req("tags", &ScenarioPosition::tags))

struct ImportScenario {
  std::string id;
  std::string name;
  std::int32_t position_count = 0;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;  // the version token an update or delete sends back
  std::vector<ScenarioPosition> positions;  // ascending position_order

  bool operator==(const ImportScenario&) const = default;
};
KELDRIN_JSON_RECORD(ImportScenario, "ImportScenario", req("id", &ImportScenario::id),
                    req("name", &ImportScenario::name),
                    req("positionCount", &ImportScenario::position_count),
                    opt("createdBy", &ImportScenario::created_by),
                    req("createdAt", &ImportScenario::created_at),
                    req("updatedAt", &ImportScenario::updated_at),
                    req("positions", &ImportScenario::positions))

// One position as a caller asks for it.
struct CreatePositionRequest {
  std::int32_t rotation = 0;
  bool flip_horizontal = false;
  bool flip_vertical = false;
  std::vector<std::string> node_ids;  // in the caller's order

  bool operator==(const CreatePositionRequest&) const = default;
};
KELDRIN_JSON_RECORD(CreatePositionRequest, "CreatePositionRequest",
                    req("rotation", &CreatePositionRequest::rotation),
                    req("flipHorizontal", &CreatePositionRequest::flip_horizontal),
                    req("flipVertical", &CreatePositionRequest::flip_vertical),
                    req("nodeIds", &CreatePositionRequest::node_ids))

struct CreateScenarioArgs {
  std::string name;
  std::vector<CreatePositionRequest> positions;

  bool operator==(const CreateScenarioArgs&) const = default;
};
KELDRIN_JSON_RECORD(CreateScenarioArgs, "CreateScenarioArgs", req("name", &CreateScenarioArgs::name),
                    req("positions", &CreateScenarioArgs::positions))

struct UpdateScenarioArgs {
  std::string id;
  std::string name;
  std::vector<CreatePositionRequest> positions;
  std::string expected_updated_at;  // the `updatedAt` the caller last read

  bool operator==(const UpdateScenarioArgs&) const = default;
};
KELDRIN_JSON_RECORD(UpdateScenarioArgs, "UpdateScenarioArgs", req("id", &UpdateScenarioArgs::id),
                    req("name", &UpdateScenarioArgs::name),
                    req("positions", &UpdateScenarioArgs::positions),
                    req("expectedUpdatedAt", &UpdateScenarioArgs::expected_updated_at))

struct DeleteScenarioArgs {
  std::string id;
  std::optional<std::string> expected_updated_at;  // absent: delete whatever is stored

  bool operator==(const DeleteScenarioArgs&) const = default;
};
KELDRIN_JSON_RECORD(DeleteScenarioArgs, "DeleteScenarioArgs", req("id", &DeleteScenarioArgs::id),
                    opt("expectedUpdatedAt", &DeleteScenarioArgs::expected_updated_at))

struct GetScenarioArgs {
  std::string id;

  bool operator==(const GetScenarioArgs&) const = default;
};
KELDRIN_JSON_RECORD(GetScenarioArgs, "GetScenarioArgs", req("id", &GetScenarioArgs::id))

}  // namespace keldrin::records
