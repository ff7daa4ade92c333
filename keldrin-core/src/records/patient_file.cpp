#include "keldrin/core/records/patient_file.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(
    PatientPayload, "PatientPayload", req("lastName", &PatientPayload::last_name),
    req("firstName", &PatientPayload::first_name),
    req("dateOfBirth", &PatientPayload::date_of_birth),
    opt("phone", &PatientPayload::phone).no_array_default(),
    opt("email", &PatientPayload::email).no_array_default(),
    opt("address", &PatientPayload::address).no_array_default(),
    opt("referringPractitioner", &PatientPayload::referring_practitioner).no_array_default(),
    opt("notes", &PatientPayload::notes).no_array_default(),
    opt("gender", &PatientPayload::gender).no_array_default(),
    opt("insuranceId", &PatientPayload::insurance_id).no_array_default())

KELDRIN_JSON_RECORD(BlobRef, "BlobRef", req("index", &BlobRef::index),
                    req("sha256", &BlobRef::sha256), req("len", &BlobRef::len))

KELDRIN_JSON_RECORD(DocTimeTagPayload, "DocTimeTagPayload",
                    req("categorySourceId", &DocTimeTagPayload::category_source_id),
                    req("number", &DocTimeTagPayload::number))

KELDRIN_JSON_RECORD(DocAnnotationPayload, "DocAnnotationPayload",
                    req("payload", &DocAnnotationPayload::payload))

KELDRIN_JSON_RECORD(DocDerivationPayload, "DocDerivationPayload",
                    opt("sourceDocumentSourceId", &DocDerivationPayload::source_document_source_id),
                    req("origin", &DocDerivationPayload::origin))

KELDRIN_JSON_RECORD(
    DocPayload, "DocPayload", req("sourceId", &DocPayload::source_id),
    req("originalFilename", &DocPayload::original_filename),
    req("fileType", &DocPayload::file_type), req("mimeType", &DocPayload::mime_type),
    req("fileSize", &DocPayload::file_size), req("documentDate", &DocPayload::document_date),
    req("importDate", &DocPayload::import_date), opt("notes", &DocPayload::notes),
    req("originalExt", &DocPayload::original_ext), opt("thumbnailExt", &DocPayload::thumbnail_ext),
    req("originalBlob", &DocPayload::original_blob),
    opt("thumbnailBlob", &DocPayload::thumbnail_blob), req("tags", &DocPayload::tags),
    req("taxonomyNodeIds", &DocPayload::taxonomy_node_ids), def("timeTags", &DocPayload::time_tags),
    opt_skip("annotation", &DocPayload::annotation),
    opt_skip("derivedFrom", &DocPayload::derived_from))

KELDRIN_JSON_RECORD(TagPayload, "TagPayload", req("sourceId", &TagPayload::source_id),
                    req("name", &TagPayload::name), req("tagType", &TagPayload::tag_type),
                    req("role", &TagPayload::role))

KELDRIN_JSON_RECORD(TaxNodePayload, "TaxNodePayload", req("sourceId", &TaxNodePayload::source_id),
                    req("rootId", &TaxNodePayload::root_id), req("scope", &TaxNodePayload::scope),
                    req("path", &TaxNodePayload::path),
                    req("fdiEnabled", &TaxNodePayload::fdi_enabled))

KELDRIN_JSON_RECORD(NodeSelectionPayload, "NodeSelectionPayload",
                    req("nodeSourceId", &NodeSelectionPayload::node_source_id),
                    def("teeth", &NodeSelectionPayload::teeth))

KELDRIN_JSON_RECORD(CustomFieldPayload, "CustomFieldPayload",
                    req("sourceId", &CustomFieldPayload::source_id),
                    req("label", &CustomFieldPayload::label),
                    req("fieldType", &CustomFieldPayload::field_type),
                    req("scope", &CustomFieldPayload::scope),
                    opt("options", &CustomFieldPayload::options))

KELDRIN_JSON_RECORD(CustomFieldValuePayload, "CustomFieldValuePayload",
                    req("fieldSourceId", &CustomFieldValuePayload::field_source_id),
                    req("value", &CustomFieldValuePayload::value))

KELDRIN_JSON_RECORD(TimeCategoryPayload, "TimeCategoryPayload",
                    req("sourceId", &TimeCategoryPayload::source_id),
                    req("name", &TimeCategoryPayload::name),
                    def("nodeSourceIds", &TimeCategoryPayload::node_source_ids))

KELDRIN_JSON_RECORD(RelationStubPayload, "RelationStubPayload",
                    opt("builtinKey", &RelationStubPayload::builtin_key),
                    opt("forwardLabel", &RelationStubPayload::forward_label),
                    opt("reverseLabel", &RelationStubPayload::reverse_label),
                    req("isSymmetric", &RelationStubPayload::is_symmetric),
                    req("patientIsSource", &RelationStubPayload::patient_is_source),
                    req("otherLastName", &RelationStubPayload::other_last_name),
                    req("otherFirstName", &RelationStubPayload::other_first_name),
                    req("otherDateOfBirth", &RelationStubPayload::other_date_of_birth))

KELDRIN_JSON_RECORD(
    MilestoneOverridePayload, "MilestoneOverridePayload",
    req("nodeSourceId", &MilestoneOverridePayload::node_source_id),
    req("role", &MilestoneOverridePayload::role),
    opt("documentSourceId", &MilestoneOverridePayload::document_source_id).no_array_default())

KELDRIN_JSON_RECORD(ModelGroupPayload, "ModelGroupPayload", req("name", &ModelGroupPayload::name),
                    req("members", &ModelGroupPayload::members))

KELDRIN_JSON_RECORD(Manifest, "Manifest", req("formatVersion", &Manifest::format_version),
                    req("createdAt", &Manifest::created_at),
                    req("sourceContractVersion", &Manifest::source_contract_version),
                    req("payloadSha256", &Manifest::payload_sha256),
                    req("patient", &Manifest::patient), req("documents", &Manifest::documents),
                    req("tags", &Manifest::tags), req("patientTags", &Manifest::patient_tags),
                    req("taxonomyNodes", &Manifest::taxonomy_nodes),
                    req("patientTaxonomy", &Manifest::patient_taxonomy),
                    req("customFields", &Manifest::custom_fields),
                    req("customFieldValues", &Manifest::custom_field_values),
                    def("timeCategories", &Manifest::time_categories),
                    def("patientRelations", &Manifest::patient_relations),
                    def_skip("milestoneOverrides", &Manifest::milestone_overrides),
                    def_skip("modelGroups", &Manifest::model_groups))

KELDRIN_JSON_RECORD(DeltaPatientEntry, "DeltaPatientEntry",
                    req("patient", &DeltaPatientEntry::patient),
                    req("documents", &DeltaPatientEntry::documents),
                    def_skip("milestoneOverrides", &DeltaPatientEntry::milestone_overrides),
                    def_skip("modelGroups", &DeltaPatientEntry::model_groups))

KELDRIN_JSON_RECORD(DeltaManifest, "DeltaManifest",
                    req("formatVersion", &DeltaManifest::format_version),
                    req("createdAt", &DeltaManifest::created_at),
                    req("sourceContractVersion", &DeltaManifest::source_contract_version),
                    req("payloadSha256", &DeltaManifest::payload_sha256),
                    req("windowFrom", &DeltaManifest::window_from),
                    req("windowTo", &DeltaManifest::window_to),
                    req("patients", &DeltaManifest::patients), req("tags", &DeltaManifest::tags),
                    req("taxonomyNodes", &DeltaManifest::taxonomy_nodes),
                    req("timeCategories", &DeltaManifest::time_categories))

KELDRIN_JSON_RECORD(DuplicatePatientSummary, "DuplicatePatientSummary",
                    req("id", &DuplicatePatientSummary::id),
                    req("lastName", &DuplicatePatientSummary::last_name),
                    req("firstName", &DuplicatePatientSummary::first_name),
                    req("dateOfBirth", &DuplicatePatientSummary::date_of_birth),
                    req("createdAt", &DuplicatePatientSummary::created_at),
                    req("documentCount", &DuplicatePatientSummary::document_count))

KELDRIN_JSON_RECORD(MergeCounts, "MergeCounts", req("documentsNew", &MergeCounts::documents_new),
                    req("documentsIdentical", &MergeCounts::documents_identical))

}  // namespace keldrin::records
