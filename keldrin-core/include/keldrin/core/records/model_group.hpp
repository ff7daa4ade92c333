#pragma once
// Named groups of a patient's 3D models. Each member is one model document of the patient
// under a display name, with parts made of the model's numbered components. The member
// list is stored as the compact JSON text of a list of members (`members_json`) and
// carried the same way in patient files, so both readers refuse keys they do not know
// rather than drop them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct ModelGroupPart {
  std::string id;
  std::string name;
  std::vector<std::uint32_t> components;  // component numbers of the member's model

  bool operator==(const ModelGroupPart&) const = default;
};
KELDRIN_JSON_DECLARE(ModelGroupPart)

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
KELDRIN_JSON_DECLARE(ModelGroupMember)

// A saved, named set of a patient's model documents. Only written to callers, never read
// from them, so unknown keys are simply skipped.
struct ModelGroup {
  std::string id;
  std::string patient_id;
  std::string name;
  std::vector<ModelGroupMember> members;
  std::string created_at;
  std::string updated_at;  // the concurrency token a save sends back

  bool operator==(const ModelGroup&) const = default;
};
KELDRIN_JSON_DECLARE(ModelGroup)

// Creates a group when `id` is absent, replaces name and members otherwise.
struct SaveModelGroupParams {
  std::string patient_id;
  std::optional<std::string> id;
  std::string name;
  std::vector<ModelGroupMember> members;  // the complete new member list
  // The `updatedAt` the caller last read; absent when creating.
  std::optional<std::string> expected_updated_at;

  bool operator==(const SaveModelGroupParams&) const = default;
};
KELDRIN_JSON_DECLARE(SaveModelGroupParams)

}  // namespace keldrin::records
