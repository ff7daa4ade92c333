#pragma once
// The request of an upload through an import scenario (the scenario's own requests, shared
// with the service, are in records/scenarios.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "keldrin/core/api/upload_records.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// Body of `upload_scenario`: the files are imported one position after another, starting at
// `start_position` (the `nextPosition` of the previous upload of a series).
struct UploadScenarioRequest {
  std::string patient_id;
  std::string scenario_id;
  std::uint64_t start_position = 0;
  std::vector<UploadFile> files;

  bool operator==(const UploadScenarioRequest&) const = default;
};
KELDRIN_JSON_DECLARE(UploadScenarioRequest)

}  // namespace keldrin::api
