#include "keldrin/core/api/patient_args.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

// One description per shape; the macros give each record name of a shape its reader.
#define KELDRIN_PATIENT_ID_ARGS(Type) \
  KELDRIN_JSON_RECORD(Type, #Type, req("patientId", &Type::patient_id))
#define KELDRIN_STRICT_PATIENT_ID_ARGS(Type) \
  KELDRIN_JSON_RECORD(Type, #Type, req("patientId", &Type::patient_id), refuse_unknown())
// The array form must hold `expectedUpdatedAt` (null for none): it has no default there.
#define KELDRIN_DELETE_WITH_TIME_ARGS(Type)              \
  KELDRIN_JSON_RECORD(Type, #Type, req("id", &Type::id), \
                      opt("expectedUpdatedAt", &Type::expected_updated_at).no_array_default())
#define KELDRIN_ID_ARGS(Type) KELDRIN_JSON_RECORD(Type, #Type, req("id", &Type::id))

KELDRIN_PATIENT_ID_ARGS(ListPatientRelationsArgs)
KELDRIN_PATIENT_ID_ARGS(ListExternalLinksArgs)
KELDRIN_PATIENT_ID_ARGS(ListMilestoneOverridesArgs)
KELDRIN_PATIENT_ID_ARGS(GetPatientCustomFieldsArgs)
KELDRIN_PATIENT_ID_ARGS(ListDocumentsArgs)
KELDRIN_PATIENT_ID_ARGS(ListModelGroupsArgs)
KELDRIN_PATIENT_ID_ARGS(ListPatientLibraryDocumentsArgs)
KELDRIN_PATIENT_ID_ARGS(ListPatientGroupsArgs)
KELDRIN_PATIENT_ID_ARGS(ListPatientTagsArgs)

KELDRIN_STRICT_PATIENT_ID_ARGS(ReportPdfConversionArgs)
KELDRIN_STRICT_PATIENT_ID_ARGS(ReportTemplatePreviewArgs)

KELDRIN_DELETE_WITH_TIME_ARGS(DeletePatientArgs)
KELDRIN_DELETE_WITH_TIME_ARGS(DeleteLibraryDocumentArgs)

KELDRIN_JSON_RECORD(
    DeleteDocumentArgs, "DeleteDocumentArgs", req("id", &DeleteDocumentArgs::id),
    req("patientId", &DeleteDocumentArgs::patient_id),
    opt("expectedUpdatedAt", &DeleteDocumentArgs::expected_updated_at).no_array_default())

KELDRIN_JSON_RECORD(
    DeleteModelGroupArgs, "DeleteModelGroupArgs",
    req("patientId", &DeleteModelGroupArgs::patient_id), req("id", &DeleteModelGroupArgs::id),
    opt("expectedUpdatedAt", &DeleteModelGroupArgs::expected_updated_at).no_array_default())

KELDRIN_ID_ARGS(GetPatientArgs)
KELDRIN_ID_ARGS(DeleteRelationTypeArgs)
KELDRIN_ID_ARGS(DeletePatientRelationArgs)

KELDRIN_JSON_RECORD(DeleteCustomFieldArgs, "DeleteCustomFieldArgs",
                    req("id", &DeleteCustomFieldArgs::id),
                    req("expectedVersion", &DeleteCustomFieldArgs::expected_version))

KELDRIN_JSON_RECORD(ListCustomFieldsArgs, "ListCustomFieldsArgs",
                    req("scope", &ListCustomFieldsArgs::scope))

KELDRIN_JSON_RECORD(SetPatientCustomFieldsArgs, "SetPatientCustomFieldsArgs",
                    req("patientId", &SetPatientCustomFieldsArgs::patient_id),
                    req("values", &SetPatientCustomFieldsArgs::values),
                    req("expectedVersion", &SetPatientCustomFieldsArgs::expected_version))

// Without `documentId` (or with null) the override suppresses the badge.
KELDRIN_JSON_RECORD(SetMilestoneOverrideArgs, "SetMilestoneOverrideArgs",
                    req("patientId", &SetMilestoneOverrideArgs::patient_id),
                    req("nodeId", &SetMilestoneOverrideArgs::node_id),
                    req("role", &SetMilestoneOverrideArgs::role),
                    opt("documentId", &SetMilestoneOverrideArgs::document_id).no_array_default())

KELDRIN_JSON_RECORD(ClearMilestoneOverrideArgs, "ClearMilestoneOverrideArgs",
                    req("patientId", &ClearMilestoneOverrideArgs::patient_id),
                    req("nodeId", &ClearMilestoneOverrideArgs::node_id),
                    req("role", &ClearMilestoneOverrideArgs::role))

KELDRIN_JSON_RECORD(ResolveExternalLinkArgs, "ResolveExternalLinkArgs",
                    req("system", &ResolveExternalLinkArgs::system),
                    req("instance", &ResolveExternalLinkArgs::instance),
                    req("externalId", &ResolveExternalLinkArgs::external_id))

KELDRIN_JSON_RECORD(LinkExternalPatientArgs, "LinkExternalPatientArgs",
                    req("patientId", &LinkExternalPatientArgs::patient_id),
                    req("system", &LinkExternalPatientArgs::system),
                    req("instance", &LinkExternalPatientArgs::instance),
                    req("externalId", &LinkExternalPatientArgs::external_id),
                    opt("label", &LinkExternalPatientArgs::label))

KELDRIN_JSON_RECORD(UnlinkExternalPatientArgs, "UnlinkExternalPatientArgs",
                    req("patientId", &UnlinkExternalPatientArgs::patient_id),
                    req("linkId", &UnlinkExternalPatientArgs::link_id))

#undef KELDRIN_PATIENT_ID_ARGS
#undef KELDRIN_STRICT_PATIENT_ID_ARGS
#undef KELDRIN_DELETE_WITH_TIME_ARGS
#undef KELDRIN_ID_ARGS

}  // namespace keldrin::api
