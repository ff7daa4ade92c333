#pragma once
// The practice's custom drawing objects, which users place on pictures, each built from
// shapes. The collection is kept as compact JSON in the clinic settings; one object can
// be exported on its own as a pretty JSON file of its name, width and shapes.
//
// Reading checks shape and types only (unknown keys are skipped); counts, ranges, colours
// and path data are the drawing-object check's, applied before anything is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// One shape of a drawing object.
struct AnnotationObjectComponent {
  std::string symbol_id;             // "path" for a drawn shape, else a built-in shape's identifier
  std::string material;              // "metal" or "enamel"
  std::optional<std::string> color;  // "#RRGGBB"
  double cx = 0;
  double cy = 0;
  double width = 0;
  double height = 0;
  double angle = 0;
  double z = 0;                  // stacking order
  std::optional<std::string> d;  // path data, drawn shapes only
  std::optional<double> opacity;
  std::optional<double> stroke_width;
  std::optional<bool> hollow;

  bool operator==(const AnnotationObjectComponent&) const = default;
};
KELDRIN_JSON_DECLARE(AnnotationObjectComponent)

struct AnnotationObject {
  std::string id;  // "custom:" + UUID
  std::string name;
  double width = 0;
  std::vector<AnnotationObjectComponent> components;

  bool operator==(const AnnotationObject&) const = default;
};
KELDRIN_JSON_DECLARE(AnnotationObject)

struct AnnotationObjectCollection {
  // Format version: 2 once an object holds a drawn shape, 3 once a drawn shape has holes.
  std::int64_t schema_version = 1;
  std::vector<AnnotationObject> objects;

  bool operator==(const AnnotationObjectCollection&) const = default;
};
KELDRIN_JSON_DECLARE(AnnotationObjectCollection)

// The content of the file of one exported drawing object: its identifier stays behind.
struct AnnotationObjectFile {
  std::string name;
  double width = 0;
  std::vector<AnnotationObjectComponent> components;

  bool operator==(const AnnotationObjectFile&) const = default;
};
KELDRIN_JSON_DECLARE(AnnotationObjectFile)

// The pretty JSON text of the exported file of one object.
std::string annotation_object_file_text(const AnnotationObject& object);

// The collection of the stored settings row: a missing row, or text that does not read,
// gives schema version 1 and no objects.
AnnotationObjectCollection annotation_objects_from_stored(
    const std::optional<std::string_view>& text);

}  // namespace keldrin::records
