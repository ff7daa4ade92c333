#include "keldrin/core/records/crop_ratio_preset.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(CropRatioPreset, "CropRatioPreset", req("id", &CropRatioPreset::id),
                    req("label", &CropRatioPreset::label), req("w", &CropRatioPreset::w),
                    req("h", &CropRatioPreset::h),
                    req("showInCrop", &CropRatioPreset::show_in_crop))

}  // namespace keldrin::records
