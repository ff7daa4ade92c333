#include "keldrin/core/records/search.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(CustomFieldFilter, "CustomFieldFilter",
                    req("fieldId", &CustomFieldFilter::field_id),
                    req("value", &CustomFieldFilter::value))

KELDRIN_JSON_RECORD(PatientSearchResult, "PatientSearchResult",
                    req("patientId", &PatientSearchResult::patient_id),
                    req("lastName", &PatientSearchResult::last_name),
                    req("firstName", &PatientSearchResult::first_name),
                    req("dateOfBirth", &PatientSearchResult::date_of_birth),
                    req("documentCount", &PatientSearchResult::document_count),
                    req("lastUpdated", &PatientSearchResult::last_updated),
                    req("patientTags", &PatientSearchResult::patient_tags),
                    req("taxonomyNodeIds", &PatientSearchResult::taxonomy_node_ids),
                    opt("phone", &PatientSearchResult::phone),
                    req("customFieldValues", &PatientSearchResult::custom_field_values))

KELDRIN_JSON_RECORD(PatientSearchResponse, "PatientSearchResponse",
                    req("patients", &PatientSearchResponse::patients),
                    req("totalPatients", &PatientSearchResponse::total_patients),
                    req("staleTaxonomyNodeIds", &PatientSearchResponse::stale_taxonomy_node_ids),
                    opt("nextCursor", &PatientSearchResponse::next_cursor),
                    req("truncated", &PatientSearchResponse::truncated))

KELDRIN_JSON_RECORD(DocumentSearchResponse, "DocumentSearchResponse",
                    req("documents", &DocumentSearchResponse::documents),
                    req("totalPatients", &DocumentSearchResponse::total_patients),
                    req("totalDocuments", &DocumentSearchResponse::total_documents),
                    req("staleTaxonomyNodeIds", &DocumentSearchResponse::stale_taxonomy_node_ids),
                    opt("nextCursor", &DocumentSearchResponse::next_cursor),
                    req("truncated", &DocumentSearchResponse::truncated))

}  // namespace keldrin::records
