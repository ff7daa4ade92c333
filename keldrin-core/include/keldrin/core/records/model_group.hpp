#pragma once
// The member list of a 3D model group: each member is one model document of the patient
// under a display name, with parts made of the model's numbered components. Stored as
// the compact JSON text of a list of members (`members_json`) and carried the same way
// in patient files, so both readers refuse keys they do not know rather than drop them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

struct ModelGroupPart {
  std::string id;
  std::string name;
  std::vector<std::uint32_t> components;  // component numbers of the member's model

  bool operator==(const ModelGroupPart&) const = default;
};
KELDRIN_JSON_RECORD(ModelGroupPart, "ModelGroupPart", refuse_unknown(),
                    req("id", &ModelGroupPart::id),
                    req("name", &ModelGroupPart::name),
                    req("components", &ModelGroupPart::components))

struct ModelGroupMember {
  std::string document_id;  // an STL or PLY document of the group's patient
  std::string name;
  // Digest of the model file the component numbers were made against.
  std::optional<std::string> source_sha256;
  // The method that split the model into numbered components.
  std::optional<std::string> component_algorithm;
  std::vector<ModelGroupPart> parts;  // may be empty, but the key is required

  bool operator==(const ModelGroupMember&) const = default;
};
// source_sha256 is always written (null when unknown) and a positional array must reach
// it; component_algorithm is left out when unknown.
KELDRIN_JSON_RECORD(ModelGroupMember, "ModelGroupMember", refuse_unknown(),
                    req("documentId", &ModelGroupMember::document_id),
                    req("name", &ModelGroupMember::name),
                    opt("sourceSha256", &ModelGroupMember::source_sha256).no_array_default(),
                    opt_skip("componentAlgorithm", &ModelGroupMember::component_algorithm),
                    req("parts", &ModelGroupMember::parts))

}  // namespace keldrin::records
