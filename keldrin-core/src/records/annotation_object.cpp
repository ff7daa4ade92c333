#include "keldrin/core/records/annotation_object.hpp"

namespace keldrin::records {

std::string annotation_object_file_text(const AnnotationObject& object) {
  return json::to_json_text(AnnotationObjectFile{object.name, object.width, object.components},
                            /*pretty=*/true);
}

}  // namespace keldrin::records
