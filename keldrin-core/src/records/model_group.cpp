#include "keldrin/core/records/model_group.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ModelGroupPart, "ModelGroupPart", refuse_unknown(),
                    req("id", &ModelGroupPart::id), req("name", &ModelGroupPart::name),
                    req("components", &ModelGroupPart::components))

// source_sha256 is always written (null when unknown) and a positional array must reach
// it; component_algorithm is left out when unknown.
KELDRIN_JSON_RECORD(ModelGroupMember, "ModelGroupMember", refuse_unknown(),
                    req("documentId", &ModelGroupMember::document_id),
                    req("name", &ModelGroupMember::name),
                    opt("sourceSha256", &ModelGroupMember::source_sha256).no_array_default(),
                    opt_skip("componentAlgorithm", &ModelGroupMember::component_algorithm),
                    req("parts", &ModelGroupMember::parts))

KELDRIN_JSON_RECORD(ModelGroup, "ModelGroup", req("id", &ModelGroup::id),
                    req("patientId", &ModelGroup::patient_id), req("name", &ModelGroup::name),
                    req("members", &ModelGroup::members), req("createdAt", &ModelGroup::created_at),
                    req("updatedAt", &ModelGroup::updated_at))

KELDRIN_JSON_RECORD(SaveModelGroupParams, "SaveModelGroupParams", refuse_unknown(),
                    req("patientId", &SaveModelGroupParams::patient_id),
                    opt("id", &SaveModelGroupParams::id), req("name", &SaveModelGroupParams::name),
                    req("members", &SaveModelGroupParams::members),
                    opt("expectedUpdatedAt", &SaveModelGroupParams::expected_updated_at))

}  // namespace keldrin::records
