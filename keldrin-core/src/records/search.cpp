#include "keldrin/core/records/search.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(CustomFieldFilter, "CustomFieldFilter", req("fieldId", &CustomFieldFilter::field_id),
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

}  // namespace keldrin::records
