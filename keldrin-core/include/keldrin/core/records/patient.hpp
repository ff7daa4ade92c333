#pragma once
// Patient records: patients, recent accesses, relation types and relations, custom
// fields, milestone overrides and time categories.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/page.hpp"
#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/util/json_codec.hpp"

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
KELDRIN_JSON_DECLARE(Patient)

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
  // Access groups the new patient joins in its own insert transaction. Set only by the
  // access-group layer for a caller confined to groups; never read from or written to JSON.
  std::vector<std::string> join_access_group_ids;
};
KELDRIN_JSON_DECLARE(CreatePatientRequest)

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
KELDRIN_JSON_DECLARE(UpdatePatientRequest)

enum class PatientSort { LastName, FirstName, UpdatedAt, CreatedAt, DateOfBirth, DocumentCount };
KELDRIN_JSON_ENUM(PatientSort, {PatientSort::LastName, "lastName"},
                  {PatientSort::FirstName, "firstName"}, {PatientSort::UpdatedAt, "updatedAt"},
                  {PatientSort::CreatedAt, "createdAt"}, {PatientSort::DateOfBirth, "dateOfBirth"},
                  {PatientSort::DocumentCount, "documentCount"})

struct PatientPageRequest {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<PatientSort> sort;
  std::optional<SortDir> dir;
  std::optional<std::string> quick_filter;
};
KELDRIN_JSON_DECLARE(PatientPageRequest)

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
KELDRIN_JSON_DECLARE(RelationType)

struct CreateRelationTypeRequest {
  std::string forward_label;
  std::string reverse_label;  // not looked at for a symmetric type
  bool is_symmetric = false;
};
KELDRIN_JSON_DECLARE(CreateRelationTypeRequest)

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
KELDRIN_JSON_DECLARE(UpdateRelationTypeRequest)

struct PatientRelation {
  std::string id;
  std::string relation_type_id;
  std::string source_patient_id;
  std::string target_patient_id;
  std::string created_at;

  bool operator==(const PatientRelation&) const = default;
};
KELDRIN_JSON_DECLARE(PatientRelation)

struct CreatePatientRelationRequest {
  std::string relation_type_id;
  std::string source_patient_id;
  std::string target_patient_id;
};
KELDRIN_JSON_DECLARE(CreatePatientRelationRequest)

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
KELDRIN_JSON_DECLARE(PatientRelationView)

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
KELDRIN_JSON_DECLARE(CustomFieldDefinition)

struct CreateCustomFieldRequest {
  std::string label;
  std::string field_type;
  std::string scope;
  std::optional<std::vector<std::string>> options;
};
KELDRIN_JSON_DECLARE(CreateCustomFieldRequest)

struct UpdateCustomFieldRequest {
  std::string id;
  std::string label;
  std::optional<std::vector<std::string>> options;
  std::int64_t display_order = 0;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_DECLARE(UpdateCustomFieldRequest)

struct CustomFieldValue {
  std::string field_id;
  std::string value;

  bool operator==(const CustomFieldValue&) const = default;
};
KELDRIN_JSON_DECLARE(CustomFieldValue)

struct MilestoneOverride {
  std::string node_id;
  std::string role;                        // "initial" or "last"
  std::optional<std::string> document_id;  // absent: the badge is suppressed

  bool operator==(const MilestoneOverride&) const = default;
};
KELDRIN_JSON_DECLARE(MilestoneOverride)

struct TimeCategory {
  std::string id;
  std::string name;
  std::int64_t display_order = 0;
  std::vector<std::string> node_ids;

  bool operator==(const TimeCategory&) const = default;
};
KELDRIN_JSON_DECLARE(TimeCategory)

struct DocumentTimeTag {
  std::string document_id;
  std::string category_id;
  std::string category_name;
  std::int64_t number = 0;

  bool operator==(const DocumentTimeTag&) const = default;
};
KELDRIN_JSON_DECLARE(DocumentTimeTag)

// Summary of a renumbering of a patient's documents by appointment day.
struct TimeAssignResult {
  std::int64_t appointments = 0;  // distinct days among the covered documents
  std::int64_t documents = 0;     // covered documents

  bool operator==(const TimeAssignResult&) const = default;
};
KELDRIN_JSON_DECLARE(TimeAssignResult)

}  // namespace keldrin::records
