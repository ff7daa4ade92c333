#pragma once
// Patient records: patients, recent accesses, relation types and relations, custom
// fields, milestone overrides and time categories.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/page.hpp"
#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// A field of an update request that can be left alone, cleared or set: absent keeps the
// stored value, an engaged empty inner value clears it, a text stores that text.
using ClearableText = std::optional<std::optional<std::string>>;

struct Patient {
  std::string id;
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> referring_practitioner;
  std::optional<std::string> notes;
  std::optional<std::string> gender;
  std::optional<std::string> insurance_id;
  std::string created_at;
  std::string updated_at;
  std::int64_t document_count = 0;  // filled by the listings, else 0
  std::vector<Tag> tags;            // filled by the listings, else empty
};
// Written with all 15 keys, an absent optional text as null.
KELDRIN_JSON_RECORD(Patient, "Patient", req("id", &Patient::id), req("lastName", &Patient::last_name),
                    req("firstName", &Patient::first_name), req("dateOfBirth", &Patient::date_of_birth),
                    opt("phone", &Patient::phone), opt("email", &Patient::email),
                    opt("address", &Patient::address),
                    opt("referringPractitioner", &Patient::referring_practitioner),
                    opt("notes", &Patient::notes), opt("gender", &Patient::gender),
                    opt("insuranceId", &Patient::insurance_id), req("createdAt", &Patient::created_at),
                    req("updatedAt", &Patient::updated_at), def("documentCount", &Patient::document_count),
                    def("tags", &Patient::tags))

struct CreatePatientRequest {
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> referring_practitioner;
  std::optional<std::string> notes;
  std::optional<std::string> gender;
  std::optional<std::string> insurance_id;
};
// A missing date of birth is the blank one: the repository stores the default date.
KELDRIN_JSON_RECORD(CreatePatientRequest, "CreatePatientRequest",
                    req("lastName", &CreatePatientRequest::last_name),
                    req("firstName", &CreatePatientRequest::first_name),
                    def("dateOfBirth", &CreatePatientRequest::date_of_birth),
                    opt("phone", &CreatePatientRequest::phone), opt("email", &CreatePatientRequest::email),
                    opt("address", &CreatePatientRequest::address),
                    opt("referringPractitioner", &CreatePatientRequest::referring_practitioner),
                    opt("notes", &CreatePatientRequest::notes), opt("gender", &CreatePatientRequest::gender),
                    opt("insuranceId", &CreatePatientRequest::insurance_id))

struct UpdatePatientRequest {
  std::string id;
  std::optional<std::string> last_name;  // absent keeps the stored value
  std::optional<std::string> first_name;
  std::optional<std::string> date_of_birth;
  ClearableText phone;
  ClearableText email;
  ClearableText address;
  ClearableText referring_practitioner;
  ClearableText notes;
  ClearableText gender;
  ClearableText insurance_id;
  // The `updatedAt` the caller last saw; a different stored value is a conflict.
  std::string updated_at;
};
// Members the caller left out are left out when written too, so that writing and reading
// again never turns "keep" into "clear".
KELDRIN_JSON_RECORD(UpdatePatientRequest, "UpdatePatientRequest", req("id", &UpdatePatientRequest::id),
                    req("updatedAt", &UpdatePatientRequest::updated_at),
                    opt_skip("lastName", &UpdatePatientRequest::last_name),
                    opt_skip("firstName", &UpdatePatientRequest::first_name),
                    opt_skip("dateOfBirth", &UpdatePatientRequest::date_of_birth),
                    opt_skip("phone", &UpdatePatientRequest::phone), opt_skip("email", &UpdatePatientRequest::email),
                    opt_skip("address", &UpdatePatientRequest::address),
                    opt_skip("referringPractitioner", &UpdatePatientRequest::referring_practitioner),
                    opt_skip("notes", &UpdatePatientRequest::notes),
                    opt_skip("gender", &UpdatePatientRequest::gender),
                    opt_skip("insuranceId", &UpdatePatientRequest::insurance_id))

enum class PatientSort { LastName, FirstName, UpdatedAt, CreatedAt, DateOfBirth, DocumentCount };
KELDRIN_JSON_ENUM(PatientSort, {PatientSort::LastName, "lastName"}, {PatientSort::FirstName, "firstName"},
                  {PatientSort::UpdatedAt, "updatedAt"}, {PatientSort::CreatedAt, "createdAt"},
                  {PatientSort::DateOfBirth, "dateOfBirth"}, {PatientSort::DocumentCount, "documentCount"})

struct PatientPageRequest {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<PatientSort> sort;
  std::optional<SortDir> dir;
  std::optional<std::string> quick_filter;
};
// An absent key and null mean the same.
KELDRIN_JSON_RECORD(PatientPageRequest, "PatientPageRequest", opt_skip("cursor", &PatientPageRequest::cursor),
                    opt_skip("limit", &PatientPageRequest::limit), opt_skip("sort", &PatientPageRequest::sort),
                    opt_skip("dir", &PatientPageRequest::dir),
                    opt_skip("quickFilter", &PatientPageRequest::quick_filter))

// One line of the recently opened patients.
struct RecentPatientAccess {
  std::string patient_id;
  std::string last_name;
  std::string first_name;
  std::string accessed_at;
};

struct RelationType {
  std::string id;
  std::optional<std::string> builtin_key;
  std::optional<std::string> forward_label;
  std::optional<std::string> reverse_label;
  bool is_symmetric = false;
  bool is_active = true;
  std::int64_t display_order = 0;
  std::string source_entity_type;
  std::string target_entity_type;
  std::int64_t version = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RelationType&) const = default;
};
// Every key is written, absent labels and keys as null.
KELDRIN_JSON_RECORD(RelationType, "RelationType", req("id", &RelationType::id),
                    opt("builtinKey", &RelationType::builtin_key), opt("forwardLabel", &RelationType::forward_label),
                    opt("reverseLabel", &RelationType::reverse_label), req("isSymmetric", &RelationType::is_symmetric),
                    req("isActive", &RelationType::is_active), req("displayOrder", &RelationType::display_order),
                    req("sourceEntityType", &RelationType::source_entity_type),
                    req("targetEntityType", &RelationType::target_entity_type), req("version", &RelationType::version),
                    req("createdAt", &RelationType::created_at), req("updatedAt", &RelationType::updated_at))

struct CreateRelationTypeRequest {
  std::string forward_label;
  std::string reverse_label;  // not looked at for a symmetric type
  bool is_symmetric = false;
};
// A symmetric type copies its forward label, so its reverse label may be left out.
KELDRIN_JSON_RECORD(CreateRelationTypeRequest, "CreateRelationTypeRequest",
                    req("forwardLabel", &CreateRelationTypeRequest::forward_label),
                    def("reverseLabel", &CreateRelationTypeRequest::reverse_label),
                    req("isSymmetric", &CreateRelationTypeRequest::is_symmetric))

// Absent optional members keep the stored value.
struct UpdateRelationTypeRequest {
  std::string id;
  std::int64_t expected_version = 0;
  std::optional<std::string> forward_label;
  std::optional<std::string> reverse_label;
  std::optional<bool> is_symmetric;
  std::optional<bool> is_active;
  std::optional<std::int64_t> display_order;
};
// An absent key and null both keep the stored value; members left alone are left out when
// written, so writing and reading again keeps every "keep".
KELDRIN_JSON_RECORD(UpdateRelationTypeRequest, "UpdateRelationTypeRequest", req("id", &UpdateRelationTypeRequest::id),
                    req("expectedVersion", &UpdateRelationTypeRequest::expected_version),
                    opt_skip("forwardLabel", &UpdateRelationTypeRequest::forward_label),
                    opt_skip("reverseLabel", &UpdateRelationTypeRequest::reverse_label),
                    opt_skip("isSymmetric", &UpdateRelationTypeRequest::is_symmetric),
                    opt_skip("isActive", &UpdateRelationTypeRequest::is_active),
                    opt_skip("displayOrder", &UpdateRelationTypeRequest::display_order))

struct PatientRelation {
  std::string id;
  std::string relation_type_id;
  std::string source_patient_id;
  std::string target_patient_id;
  std::string created_at;

  bool operator==(const PatientRelation&) const = default;
};
KELDRIN_JSON_RECORD(PatientRelation, "PatientRelation", req("id", &PatientRelation::id),
                    req("relationTypeId", &PatientRelation::relation_type_id),
                    req("sourcePatientId", &PatientRelation::source_patient_id),
                    req("targetPatientId", &PatientRelation::target_patient_id),
                    req("createdAt", &PatientRelation::created_at))

struct CreatePatientRelationRequest {
  std::string relation_type_id;
  std::string source_patient_id;
  std::string target_patient_id;
};
KELDRIN_JSON_RECORD(CreatePatientRelationRequest, "CreatePatientRelationRequest",
                    req("relationTypeId", &CreatePatientRelationRequest::relation_type_id),
                    req("sourcePatientId", &CreatePatientRelationRequest::source_patient_id),
                    req("targetPatientId", &CreatePatientRelationRequest::target_patient_id))

// A relation as seen from one patient of the pair.
struct PatientRelationView {
  std::string id;
  std::string relation_type_id;
  std::optional<std::string> builtin_key;
  std::optional<std::string> forward_label;
  std::optional<std::string> reverse_label;
  bool is_symmetric = false;
  std::string source_patient_id;
  std::string target_patient_id;
  std::string other_patient_id;
  std::string other_last_name;
  std::string other_first_name;
  std::optional<std::string> other_date_of_birth;
  std::string created_at;

  bool operator==(const PatientRelationView&) const = default;
};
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

struct CustomFieldDefinition {
  std::string id;
  std::string label;
  std::string field_type;  // "text", "number", "date" or "select"
  std::string scope;       // "patient" or "document"
  std::optional<std::vector<std::string>> options;
  std::int64_t display_order = 0;
  bool is_system = false;
  std::int64_t version = 0;

  bool operator==(const CustomFieldDefinition&) const = default;
};
// `options` is always written, null for a field without choices.
KELDRIN_JSON_RECORD(CustomFieldDefinition, "CustomFieldDefinition", req("id", &CustomFieldDefinition::id),
                    req("label", &CustomFieldDefinition::label), req("fieldType", &CustomFieldDefinition::field_type),
                    req("scope", &CustomFieldDefinition::scope), opt("options", &CustomFieldDefinition::options),
                    req("displayOrder", &CustomFieldDefinition::display_order),
                    req("isSystem", &CustomFieldDefinition::is_system), req("version", &CustomFieldDefinition::version))

struct CreateCustomFieldRequest {
  std::string label;
  std::string field_type;
  std::string scope;
  std::optional<std::vector<std::string>> options;
};
KELDRIN_JSON_RECORD(CreateCustomFieldRequest, "CreateCustomFieldRequest", req("label", &CreateCustomFieldRequest::label),
                    req("fieldType", &CreateCustomFieldRequest::field_type),
                    req("scope", &CreateCustomFieldRequest::scope), opt("options", &CreateCustomFieldRequest::options))

struct UpdateCustomFieldRequest {
  std::string id;
  std::string label;
  std::optional<std::vector<std::string>> options;
  std::int64_t display_order = 0;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_RECORD(UpdateCustomFieldRequest, "UpdateCustomFieldRequest", req("id", &UpdateCustomFieldRequest::id),
                    req("label", &UpdateCustomFieldRequest::label), opt("options", &UpdateCustomFieldRequest::options),
                    req("displayOrder", &UpdateCustomFieldRequest::display_order),
                    req("expectedVersion", &UpdateCustomFieldRequest::expected_version))

struct CustomFieldValue {
  std::string field_id;
  std::string value;

  bool operator==(const CustomFieldValue&) const = default;
};
KELDRIN_JSON_RECORD(CustomFieldValue, "CustomFieldValue", req("fieldId", &CustomFieldValue::field_id),
                    req("value", &CustomFieldValue::value))

struct MilestoneOverride {
  std::string node_id;
  std::string role;                        // "initial" or "last"
  std::optional<std::string> document_id;  // absent: the badge is suppressed

  bool operator==(const MilestoneOverride&) const = default;
};
// `documentId` is always written, null for a suppression.
KELDRIN_JSON_RECORD(MilestoneOverride, "MilestoneOverride", req("nodeId", &MilestoneOverride::node_id),
                    req("role", &MilestoneOverride::role), opt("documentId", &MilestoneOverride::document_id))

struct TimeCategory {
  std::string id;
  std::string name;
  std::int64_t display_order = 0;
  std::vector<std::string> node_ids;

  bool operator==(const TimeCategory&) const = default;
};
KELDRIN_JSON_RECORD(TimeCategory, "TimeCategory", req("id", &TimeCategory::id), req("name", &TimeCategory::name),
                    req("displayOrder", &TimeCategory::display_order), req("nodeIds", &TimeCategory::node_ids))

struct DocumentTimeTag {
  std::string document_id;
  std::string category_id;
  std::string category_name;
  std::int64_t number = 0;

  bool operator==(const DocumentTimeTag&) const = default;
};
KELDRIN_JSON_RECORD(DocumentTimeTag, "DocumentTimeTag", req("documentId", &DocumentTimeTag::document_id),
                    req("categoryId", &DocumentTimeTag::category_id),
                    req("categoryName", &DocumentTimeTag::category_name), req("number", &DocumentTimeTag::number))

// Summary of a renumbering of a patient's documents by appointment day.
struct TimeAssignResult {
  std::int64_t appointments = 0;  // distinct days among the covered documents
  std::int64_t documents = 0;     // covered documents

  bool operator==(const TimeAssignResult&) const = default;
};
KELDRIN_JSON_RECORD(TimeAssignResult, "TimeAssignResult", req("appointments", &TimeAssignResult::appointments),
                    req("documents", &TimeAssignResult::documents))

}  // namespace keldrin::records
