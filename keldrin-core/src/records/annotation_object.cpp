#include "keldrin/core/records/annotation_object.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

std::string annotation_object_file_text(const AnnotationObject& object) {
  return json::to_json_text(AnnotationObjectFile{object.name, object.width, object.components},
                            /*pretty=*/true);
}

}  // namespace keldrin::records

namespace keldrin::records {

// The optional members are left out when they hold no value; `color` nevertheless has
// its place in the positional form (it may hold null there).
KELDRIN_JSON_RECORD(AnnotationObjectComponent, "AnnotationObjectComponent",
                    req("symbolId", &AnnotationObjectComponent::symbol_id),
                    req("material", &AnnotationObjectComponent::material),
                    opt_skip("color", &AnnotationObjectComponent::color),
                    req("cx", &AnnotationObjectComponent::cx),
                    req("cy", &AnnotationObjectComponent::cy),
                    req("width", &AnnotationObjectComponent::width),
                    req("height", &AnnotationObjectComponent::height),
                    req("angle", &AnnotationObjectComponent::angle),
                    req("z", &AnnotationObjectComponent::z),
                    opt_skip("d", &AnnotationObjectComponent::d),
                    opt_skip("opacity", &AnnotationObjectComponent::opacity),
                    opt_skip("strokeWidth", &AnnotationObjectComponent::stroke_width),
                    opt_skip("hollow", &AnnotationObjectComponent::hollow))

KELDRIN_JSON_RECORD(AnnotationObject, "AnnotationObject", req("id", &AnnotationObject::id),
                    req("name", &AnnotationObject::name), req("width", &AnnotationObject::width),
                    req("components", &AnnotationObject::components))

KELDRIN_JSON_RECORD(AnnotationObjectCollection, "AnnotationObjectCollection",
                    req("schemaVersion", &AnnotationObjectCollection::schema_version),
                    def("objects", &AnnotationObjectCollection::objects))

KELDRIN_JSON_RECORD(AnnotationObjectFile, "AnnotationObjectFile",
                    req("name", &AnnotationObjectFile::name),
                    req("width", &AnnotationObjectFile::width),
                    req("components", &AnnotationObjectFile::components))

}  // namespace keldrin::records
