// Settings rows whose unreadable text falls back to defaults: the row only ever holds
// what our own writer produced, so unreadable text means damage, and the practice keeps
// working with the defaults until the next save replaces it.

#include <spdlog/spdlog.h>

#include "keldrin/core/records/annotation_object.hpp"
#include "keldrin/core/records/annotations.hpp"
#include "keldrin/core/records/cephalo_settings.hpp"
#include "keldrin/core/records/crop_ratio_preset.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {
namespace {

template <class T>
T read_or(const std::optional<std::string_view>& text, T fallback, std::string_view row) {
  if (!text) return fallback;
  try {
    return json::read_record_from_text<T>(*text);
  } catch (const json::ReadError& e) {
    // The position only: the message may quote stored content.
    util::get_logger("keldrin_core::records")
        ->warn("stored settings row unreadable, defaults used row={} line={} column={}", row,
               e.where().line, e.where().column);
    return fallback;
  }
}

}  // namespace

AnnotationObjectCollection annotation_objects_from_stored(
    const std::optional<std::string_view>& text) {
  return read_or(text, AnnotationObjectCollection{1, {}}, "annotation_objects");
}

std::vector<CropRatioPreset> crop_ratio_presets_from_stored(
    const std::optional<std::string_view>& text) {
  return read_or(text, std::vector<CropRatioPreset>{}, "crop_ratio_presets");
}

CephaloSettings cephalo_settings_from_stored(const std::optional<std::string_view>& text) {
  return read_or(text, CephaloSettings{}, "cephaloSettings");
}

KELDRIN_JSON_RECORD(AnnotationSettings, "AnnotationSettings",
                    def("exportNodeIds", &AnnotationSettings::export_node_ids),
                    def("paletteColors", &AnnotationSettings::palette_colors))

AnnotationSettings annotation_settings_from_stored(const std::optional<std::string_view>& text) {
  if (!text) return {};
  try {
    return json::read_record_from_text<AnnotationSettings>(*text);
  } catch (const json::ReadError&) {
    return {};
  }
}

}  // namespace keldrin::records
