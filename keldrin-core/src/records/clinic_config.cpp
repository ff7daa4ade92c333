#include "keldrin/core/records/clinic_config.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ClinicConfig, "ClinicConfig",
                    req("utcOffsetMinutes", &ClinicConfig::utc_offset_minutes),
                    req("utcOffsetConfigured", &ClinicConfig::utc_offset_configured),
                    req("cropRatioPresets", &ClinicConfig::crop_ratio_presets))

KELDRIN_JSON_RECORD(DataVolumeSpace, "DataVolumeSpace",
                    req("freeBytes", &DataVolumeSpace::free_bytes),
                    req("totalBytes", &DataVolumeSpace::total_bytes))

}  // namespace keldrin::records
