#include "keldrin/core/api/scenario_args.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(UploadScenarioRequest, "UploadScenarioRequest",
                    req("patientId", &UploadScenarioRequest::patient_id),
                    req("scenarioId", &UploadScenarioRequest::scenario_id),
                    req("startPosition", &UploadScenarioRequest::start_position),
                    req("files", &UploadScenarioRequest::files))

}  // namespace keldrin::api
