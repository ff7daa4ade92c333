#pragma once
// Picture formats offered when pictures are cropped, kept as the compact JSON text of a
// list in the clinic settings. Reading checks shape and types only; the picture-format
// check applies the value rules before a list is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct CropRatioPreset {
  std::string id;
  std::string label;
  std::uint32_t w = 0;  // width part of the ratio
  std::uint32_t h = 0;  // height part of the ratio
  bool show_in_crop = false;

  bool operator==(const CropRatioPreset&) const = default;
};
KELDRIN_JSON_DECLARE(CropRatioPreset)

// The list of the stored settings row: a missing row, or text that does not read, gives
// an empty list.
std::vector<CropRatioPreset> crop_ratio_presets_from_stored(
    const std::optional<std::string_view>& text);

}  // namespace keldrin::records
