#pragma once
// The clinic's drawing settings (its collection of custom drawing objects is in
// annotation_object.hpp).

#include <string>
#include <vector>

#include "keldrin/core/records/annotation_object.hpp"

namespace keldrin::records {

struct AnnotationSettings {
  std::vector<std::string> export_node_ids;
  std::vector<std::string> palette_colors;
};

}  // namespace keldrin::records
