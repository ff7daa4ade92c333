#pragma once
// Clinic-wide configuration read by the patient views, and the data volume's space.

#include <cstdint>
#include <vector>

#include "keldrin/core/records/crop_ratio_preset.hpp"

namespace keldrin::records {

struct ClinicConfig {
  std::int64_t utc_offset_minutes = 0;
  bool utc_offset_configured = false;
  std::vector<CropRatioPreset> crop_ratio_presets;
};

struct DataVolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

}  // namespace keldrin::records
