#include "keldrin/core/api/tag_args.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(ListTagsArgs, "ListTagsArgs", req("tagType", &ListTagsArgs::tag_type))

KELDRIN_JSON_RECORD(CreateTagArgs, "CreateTagArgs", req("name", &CreateTagArgs::name),
                    req("tagType", &CreateTagArgs::tag_type))

KELDRIN_JSON_RECORD(GetDocumentTagsArgs, "GetDocumentTagsArgs",
                    req("documentId", &GetDocumentTagsArgs::document_id))

KELDRIN_JSON_RECORD(AssignDocumentTagsArgs, "AssignDocumentTagsArgs",
                    req("documentId", &AssignDocumentTagsArgs::document_id),
                    req("tagIds", &AssignDocumentTagsArgs::tag_ids),
                    req("expectedVersion", &AssignDocumentTagsArgs::expected_version))

KELDRIN_JSON_RECORD(AssignPatientTagsArgs, "AssignPatientTagsArgs",
                    req("patientId", &AssignPatientTagsArgs::patient_id),
                    req("tagIds", &AssignPatientTagsArgs::tag_ids),
                    req("expectedVersion", &AssignPatientTagsArgs::expected_version))

}  // namespace keldrin::api
