#include "keldrin/core/records/delta_import.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(DeltaImportReport, "DeltaImportReport",
                    req("patientsMerged", &DeltaImportReport::patients_merged),
                    req("patientsCreated", &DeltaImportReport::patients_created),
                    req("documentsImported", &DeltaImportReport::documents_imported),
                    req("documentsSkipped", &DeltaImportReport::documents_skipped),
                    req("newTagCount", &DeltaImportReport::new_tag_count),
                    req("newTaxonomyNodeCount", &DeltaImportReport::new_taxonomy_node_count),
                    req("annotations", &DeltaImportReport::annotations),
                    req("derivations", &DeltaImportReport::derivations),
                    req("milestoneOverrides", &DeltaImportReport::milestone_overrides),
                    req("annotationsSkipped", &DeltaImportReport::annotations_skipped),
                    req("derivationsSkipped", &DeltaImportReport::derivations_skipped),
                    req("milestoneOverridesSkipped",
                        &DeltaImportReport::milestone_overrides_skipped),
                    req("ambiguousPatients", &DeltaImportReport::ambiguous_patients),
                    req("patients", &DeltaImportReport::patients))

KELDRIN_JSON_RECORD(DeltaImportPreview, "DeltaImportPreview",
                    req("formatVersion", &DeltaImportPreview::format_version),
                    req("windowFrom", &DeltaImportPreview::window_from),
                    req("windowTo", &DeltaImportPreview::window_to),
                    req("patients", &DeltaImportPreview::patients),
                    req("documentCount", &DeltaImportPreview::document_count),
                    req("totalPlaintextBytes", &DeltaImportPreview::total_plaintext_bytes),
                    req("newTagCount", &DeltaImportPreview::new_tag_count),
                    req("newTaxonomyNodeCount", &DeltaImportPreview::new_taxonomy_node_count),
                    req("newTimeCategoryCount", &DeltaImportPreview::new_time_category_count),
                    req("ambiguousPatients", &DeltaImportPreview::ambiguous_patients),
                    req("annotations", &DeltaImportPreview::annotations),
                    req("derivations", &DeltaImportPreview::derivations),
                    req("milestoneOverrides", &DeltaImportPreview::milestone_overrides))

}  // namespace keldrin::records
