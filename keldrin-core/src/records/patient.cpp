#include "keldrin/core/records/patient.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// Written with all 15 keys, an absent optional text as null.
KELDRIN_JSON_RECORD(Patient, "Patient", req("id", &Patient::id),
                    req("lastName", &Patient::last_name), req("firstName", &Patient::first_name),
                    req("dateOfBirth", &Patient::date_of_birth), opt("phone", &Patient::phone),
                    opt("email", &Patient::email), opt("address", &Patient::address),
                    opt("referringPractitioner", &Patient::referring_practitioner),
                    opt("notes", &Patient::notes), opt("gender", &Patient::gender),
                    opt("insuranceId", &Patient::insurance_id),
                    req("createdAt", &Patient::created_at), req("updatedAt", &Patient::updated_at),
                    def("documentCount", &Patient::document_count), def("tags", &Patient::tags))

// The optional texts may be left out of an object or given as null; a positional body holds
// every one of them (null for none).
KELDRIN_JSON_RECORD(
    CreatePatientRequest, "CreatePatientRequest", req("lastName", &CreatePatientRequest::last_name),
    req("firstName", &CreatePatientRequest::first_name),
    req("dateOfBirth", &CreatePatientRequest::date_of_birth),
    opt("phone", &CreatePatientRequest::phone).no_array_default(),
    opt("email", &CreatePatientRequest::email).no_array_default(),
    opt("address", &CreatePatientRequest::address).no_array_default(),
    opt("referringPractitioner", &CreatePatientRequest::referring_practitioner).no_array_default(),
    opt("notes", &CreatePatientRequest::notes).no_array_default(),
    opt("gender", &CreatePatientRequest::gender).no_array_default(),
    opt("insuranceId", &CreatePatientRequest::insurance_id).no_array_default())

// Members the caller left out are left out when written too, so that writing and reading
// again never turns "keep" into "clear". A positional body holds all twelve members, the
// concurrency token last.
KELDRIN_JSON_RECORD(
    UpdatePatientRequest, "UpdatePatientRequest", req("id", &UpdatePatientRequest::id),
    opt_skip("lastName", &UpdatePatientRequest::last_name).no_array_default(),
    opt_skip("firstName", &UpdatePatientRequest::first_name).no_array_default(),
    opt_skip("dateOfBirth", &UpdatePatientRequest::date_of_birth).no_array_default(),
    opt_skip("phone", &UpdatePatientRequest::phone).no_array_default(),
    opt_skip("email", &UpdatePatientRequest::email).no_array_default(),
    opt_skip("address", &UpdatePatientRequest::address).no_array_default(),
    opt_skip("referringPractitioner", &UpdatePatientRequest::referring_practitioner)
        .no_array_default(),
    opt_skip("notes", &UpdatePatientRequest::notes).no_array_default(),
    opt_skip("gender", &UpdatePatientRequest::gender).no_array_default(),
    opt_skip("insuranceId", &UpdatePatientRequest::insurance_id).no_array_default(),
    req("updatedAt", &UpdatePatientRequest::updated_at))

// An absent key and null mean the same.
// Every key is optional, also at the end of the positional form; an unknown key is refused
// (a misspelt sort key must not quietly give the default order). Written with every key.
KELDRIN_JSON_RECORD(PatientPageRequest, "PatientPageRequest", refuse_unknown(),
                    def("cursor", &PatientPageRequest::cursor),
                    def("limit", &PatientPageRequest::limit),
                    def("sort", &PatientPageRequest::sort), def("dir", &PatientPageRequest::dir),
                    def("quickFilter", &PatientPageRequest::quick_filter))

// Every key is written, absent labels and keys as null.
KELDRIN_JSON_RECORD(RelationType, "RelationType", req("id", &RelationType::id),
                    opt("builtinKey", &RelationType::builtin_key),
                    opt("forwardLabel", &RelationType::forward_label),
                    opt("reverseLabel", &RelationType::reverse_label),
                    req("isSymmetric", &RelationType::is_symmetric),
                    req("isActive", &RelationType::is_active),
                    req("displayOrder", &RelationType::display_order),
                    req("sourceEntityType", &RelationType::source_entity_type),
                    req("targetEntityType", &RelationType::target_entity_type),
                    req("version", &RelationType::version),
                    req("createdAt", &RelationType::created_at),
                    req("updatedAt", &RelationType::updated_at))

// Both labels are required, also for a symmetric type (whose reverse label the relation
// services replace by the forward one).
KELDRIN_JSON_RECORD(CreateRelationTypeRequest, "CreateRelationTypeRequest",
                    req("forwardLabel", &CreateRelationTypeRequest::forward_label),
                    req("reverseLabel", &CreateRelationTypeRequest::reverse_label),
                    req("isSymmetric", &CreateRelationTypeRequest::is_symmetric))

// An absent key and null both keep the stored value; members left alone are left out when
// written, so writing and reading again keeps every "keep". A positional body may stop after
// `expectedVersion`.
KELDRIN_JSON_RECORD(UpdateRelationTypeRequest, "UpdateRelationTypeRequest",
                    req("id", &UpdateRelationTypeRequest::id),
                    req("expectedVersion", &UpdateRelationTypeRequest::expected_version),
                    def_skip("forwardLabel", &UpdateRelationTypeRequest::forward_label),
                    def_skip("reverseLabel", &UpdateRelationTypeRequest::reverse_label),
                    def_skip("isSymmetric", &UpdateRelationTypeRequest::is_symmetric),
                    def_skip("isActive", &UpdateRelationTypeRequest::is_active),
                    def_skip("displayOrder", &UpdateRelationTypeRequest::display_order))

KELDRIN_JSON_RECORD(PatientRelation, "PatientRelation", req("id", &PatientRelation::id),
                    req("relationTypeId", &PatientRelation::relation_type_id),
                    req("sourcePatientId", &PatientRelation::source_patient_id),
                    req("targetPatientId", &PatientRelation::target_patient_id),
                    req("createdAt", &PatientRelation::created_at))

KELDRIN_JSON_RECORD(CreatePatientRelationRequest, "CreatePatientRelationRequest",
                    req("relationTypeId", &CreatePatientRelationRequest::relation_type_id),
                    req("sourcePatientId", &CreatePatientRelationRequest::source_patient_id),
                    req("targetPatientId", &CreatePatientRelationRequest::target_patient_id))

// Every key is written, absent values as null.
KELDRIN_JSON_RECORD(PatientRelationView, "PatientRelationView", req("id", &PatientRelationView::id),
                    req("relationTypeId", &PatientRelationView::relation_type_id),
                    opt("builtinKey", &PatientRelationView::builtin_key),
                    opt("forwardLabel", &PatientRelationView::forward_label),
                    opt("reverseLabel", &PatientRelationView::reverse_label),
                    req("isSymmetric", &PatientRelationView::is_symmetric),
                    req("sourcePatientId", &PatientRelationView::source_patient_id),
                    req("targetPatientId", &PatientRelationView::target_patient_id),
                    req("otherPatientId", &PatientRelationView::other_patient_id),
                    req("otherLastName", &PatientRelationView::other_last_name),
                    req("otherFirstName", &PatientRelationView::other_first_name),
                    opt("otherDateOfBirth", &PatientRelationView::other_date_of_birth),
                    req("createdAt", &PatientRelationView::created_at))

// `options` is always written, null for a field without choices.
KELDRIN_JSON_RECORD(CustomFieldDefinition, "CustomFieldDefinition",
                    req("id", &CustomFieldDefinition::id),
                    req("label", &CustomFieldDefinition::label),
                    req("fieldType", &CustomFieldDefinition::field_type),
                    req("scope", &CustomFieldDefinition::scope),
                    opt("options", &CustomFieldDefinition::options),
                    req("displayOrder", &CustomFieldDefinition::display_order),
                    req("isSystem", &CustomFieldDefinition::is_system),
                    req("version", &CustomFieldDefinition::version))

KELDRIN_JSON_RECORD(CreateCustomFieldRequest, "CreateCustomFieldRequest",
                    req("label", &CreateCustomFieldRequest::label),
                    req("fieldType", &CreateCustomFieldRequest::field_type),
                    req("scope", &CreateCustomFieldRequest::scope),
                    def("options", &CreateCustomFieldRequest::options))

KELDRIN_JSON_RECORD(UpdateCustomFieldRequest, "UpdateCustomFieldRequest",
                    req("id", &UpdateCustomFieldRequest::id),
                    req("label", &UpdateCustomFieldRequest::label),
                    opt("options", &UpdateCustomFieldRequest::options).no_array_default(),
                    req("displayOrder", &UpdateCustomFieldRequest::display_order),
                    req("expectedVersion", &UpdateCustomFieldRequest::expected_version))

KELDRIN_JSON_RECORD(CustomFieldValue, "CustomFieldValue",
                    req("fieldId", &CustomFieldValue::field_id),
                    req("value", &CustomFieldValue::value))

// `documentId` is always written, null for a suppression.
KELDRIN_JSON_RECORD(MilestoneOverride, "MilestoneOverride",
                    req("nodeId", &MilestoneOverride::node_id),
                    req("role", &MilestoneOverride::role),
                    opt("documentId", &MilestoneOverride::document_id))

KELDRIN_JSON_RECORD(TimeCategory, "TimeCategory", req("id", &TimeCategory::id),
                    req("name", &TimeCategory::name),
                    req("displayOrder", &TimeCategory::display_order),
                    req("nodeIds", &TimeCategory::node_ids))

KELDRIN_JSON_RECORD(DocumentTimeTag, "DocumentTimeTag",
                    req("documentId", &DocumentTimeTag::document_id),
                    req("categoryId", &DocumentTimeTag::category_id),
                    req("categoryName", &DocumentTimeTag::category_name),
                    req("number", &DocumentTimeTag::number))

KELDRIN_JSON_RECORD(TimeAssignResult, "TimeAssignResult",
                    req("appointments", &TimeAssignResult::appointments),
                    req("documents", &TimeAssignResult::documents))

}  // namespace keldrin::records
