#pragma once
// Clinic-wide configuration read by the patient views, and the data volume's space.

#include <cstdint>
#include <vector>

#include "keldrin/core/records/crop_ratio_preset.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// `utc_offset_configured` false always goes with an offset of 0, so that a view never
// shifts dates by an offset nobody set.
struct ClinicConfig {
  std::int64_t utc_offset_minutes = 0;
  bool utc_offset_configured = false;
  std::vector<CropRatioPreset> crop_ratio_presets;  // in their stored order

  bool operator==(const ClinicConfig&) const = default;
};
KELDRIN_JSON_DECLARE(ClinicConfig)

// The volume that holds the data folder, in bytes.
struct DataVolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const DataVolumeSpace&) const = default;
};
KELDRIN_JSON_DECLARE(DataVolumeSpace)

}  // namespace keldrin::records
