#include "keldrin/core/records/model_group.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ModelGroupPart, "ModelGroupPart", refuse_unknown(),
                    req("id", &ModelGroupPart::id), req("name", &ModelGroupPart::name),
                    req("components", &ModelGroupPart::components))

// source_sha256 is always written (null when unknown); component_algorithm is left out when
// unknown. A positional array must reach both, null where there is no value.
KELDRIN_JSON_RECORD(
    ModelGroupMember, "ModelGroupMember", refuse_unknown(),
    req("documentId", &ModelGroupMember::document_id), req("name", &ModelGroupMember::name),
    opt("sourceSha256", &ModelGroupMember::source_sha256).no_array_default(),
    opt_skip("componentAlgorithm", &ModelGroupMember::component_algorithm).no_array_default(),
    req("parts", &ModelGroupMember::parts))

KELDRIN_JSON_RECORD(ModelGroup, "ModelGroup", req("id", &ModelGroup::id),
                    req("patientId", &ModelGroup::patient_id), req("name", &ModelGroup::name),
                    req("members", &ModelGroup::members), req("createdAt", &ModelGroup::created_at),
                    req("updatedAt", &ModelGroup::updated_at))

KELDRIN_JSON_RECORD(
    SaveModelGroupParams, "SaveModelGroupParams", refuse_unknown(),
    req("patientId", &SaveModelGroupParams::patient_id),
    opt("id", &SaveModelGroupParams::id).no_array_default(),
    req("name", &SaveModelGroupParams::name), req("members", &SaveModelGroupParams::members),
    opt("expectedUpdatedAt", &SaveModelGroupParams::expected_updated_at).no_array_default())

}  // namespace keldrin::records
