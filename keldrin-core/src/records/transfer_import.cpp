#include "keldrin/core/records/transfer_import.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(PatientImportReport, "PatientImportReport",
                    req("patientId", &PatientImportReport::patient_id),
                    req("merged", &PatientImportReport::merged),
                    req("identityMatches", &PatientImportReport::identity_matches),
                    req("targetPosition", &PatientImportReport::target_position),
                    req("documentsImported", &PatientImportReport::documents_imported),
                    req("documentsSkipped", &PatientImportReport::documents_skipped),
                    req("patientDataAdded", &PatientImportReport::patient_data_added),
                    req("newTagCount", &PatientImportReport::new_tag_count),
                    req("newTaxonomyNodeCount", &PatientImportReport::new_taxonomy_node_count),
                    req("newCustomFieldCount", &PatientImportReport::new_custom_field_count),
                    req("annotations", &PatientImportReport::annotations),
                    req("derivations", &PatientImportReport::derivations),
                    req("milestoneOverrides", &PatientImportReport::milestone_overrides),
                    req("annotationsSkipped", &PatientImportReport::annotations_skipped),
                    req("derivationsSkipped", &PatientImportReport::derivations_skipped),
                    req("milestoneOverridesSkipped",
                        &PatientImportReport::milestone_overrides_skipped))

KELDRIN_JSON_RECORD(PatientImportPreview, "PatientImportPreview",
                    req("formatVersion", &PatientImportPreview::format_version),
                    req("patient", &PatientImportPreview::patient),
                    req("documentCount", &PatientImportPreview::document_count),
                    req("totalPlaintextBytes", &PatientImportPreview::total_plaintext_bytes),
                    opt("likelyDuplicate", &PatientImportPreview::likely_duplicate),
                    opt("newestDuplicate", &PatientImportPreview::newest_duplicate),
                    req("duplicateCount", &PatientImportPreview::duplicate_count),
                    opt("merge", &PatientImportPreview::merge),
                    opt("mergeNewest", &PatientImportPreview::merge_newest),
                    req("newTagCount", &PatientImportPreview::new_tag_count),
                    req("newTaxonomyNodeCount", &PatientImportPreview::new_taxonomy_node_count),
                    req("newCustomFieldCount", &PatientImportPreview::new_custom_field_count),
                    req("newTimeCategoryCount", &PatientImportPreview::new_time_category_count),
                    req("newRelationTypeCount", &PatientImportPreview::new_relation_type_count),
                    req("relations", &PatientImportPreview::relations),
                    req("relationsResolvable", &PatientImportPreview::relations_resolvable),
                    req("annotations", &PatientImportPreview::annotations),
                    req("derivations", &PatientImportPreview::derivations),
                    req("milestoneOverrides", &PatientImportPreview::milestone_overrides))

KELDRIN_JSON_RECORD(DeltaPatientPreview, "DeltaPatientPreview",
                    req("lastName", &DeltaPatientPreview::last_name),
                    req("firstName", &DeltaPatientPreview::first_name),
                    req("dateOfBirth", &DeltaPatientPreview::date_of_birth),
                    req("documentCount", &DeltaPatientPreview::document_count),
                    opt("matchedPatientId", &DeltaPatientPreview::matched_patient_id),
                    req("duplicateCount", &DeltaPatientPreview::duplicate_count),
                    opt("newestPatientId", &DeltaPatientPreview::newest_patient_id))

KELDRIN_JSON_RECORD(DeltaPatientOutcome, "DeltaPatientOutcome",
                    req("patientId", &DeltaPatientOutcome::patient_id),
                    req("lastName", &DeltaPatientOutcome::last_name),
                    req("firstName", &DeltaPatientOutcome::first_name),
                    req("created", &DeltaPatientOutcome::created),
                    req("documentsImported", &DeltaPatientOutcome::documents_imported),
                    req("documentsSkipped", &DeltaPatientOutcome::documents_skipped),
                    req("identityMatches", &DeltaPatientOutcome::identity_matches),
                    req("targetPosition", &DeltaPatientOutcome::target_position))

}  // namespace keldrin::records
