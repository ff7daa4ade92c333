#include "keldrin/core/records/scenarios.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ScenarioPositionTag, "ScenarioPositionTag",
                    req("nodeId", &ScenarioPositionTag::node_id),
                    req("nodeName", &ScenarioPositionTag::node_name))

KELDRIN_JSON_RECORD(ScenarioPosition, "ScenarioPosition", req("id", &ScenarioPosition::id),
                    req("scenarioId", &ScenarioPosition::scenario_id),
                    req("positionOrder", &ScenarioPosition::position_order),
                    req("rotation", &ScenarioPosition::rotation),
                    req("flipHorizontal", &ScenarioPosition::flip_horizontal),
                    req("flipVertical", &ScenarioPosition::flip_vertical),
                    req("tags", &ScenarioPosition::tags))

KELDRIN_JSON_RECORD(ImportScenario, "ImportScenario", req("id", &ImportScenario::id),
                    req("name", &ImportScenario::name),
                    req("positionCount", &ImportScenario::position_count),
                    opt("createdBy", &ImportScenario::created_by),
                    req("createdAt", &ImportScenario::created_at),
                    req("updatedAt", &ImportScenario::updated_at),
                    req("positions", &ImportScenario::positions))

KELDRIN_JSON_RECORD(CreatePositionRequest, "CreatePositionRequest",
                    req("rotation", &CreatePositionRequest::rotation),
                    req("flipHorizontal", &CreatePositionRequest::flip_horizontal),
                    req("flipVertical", &CreatePositionRequest::flip_vertical),
                    req("nodeIds", &CreatePositionRequest::node_ids))

KELDRIN_JSON_RECORD(CreateScenarioArgs, "CreateScenarioArgs",
                    req("name", &CreateScenarioArgs::name),
                    req("positions", &CreateScenarioArgs::positions))

KELDRIN_JSON_RECORD(UpdateScenarioArgs, "UpdateScenarioArgs", req("id", &UpdateScenarioArgs::id),
                    req("name", &UpdateScenarioArgs::name),
                    req("positions", &UpdateScenarioArgs::positions),
                    req("expectedUpdatedAt", &UpdateScenarioArgs::expected_updated_at))

// The positional form holds the time too (null for none), as every delete of this shape.
KELDRIN_JSON_RECORD(
    DeleteScenarioArgs, "DeleteScenarioArgs", req("id", &DeleteScenarioArgs::id),
    opt("expectedUpdatedAt", &DeleteScenarioArgs::expected_updated_at).no_array_default())

KELDRIN_JSON_RECORD(GetScenarioArgs, "GetScenarioArgs", req("id", &GetScenarioArgs::id))

}  // namespace keldrin::records
