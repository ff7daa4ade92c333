#pragma once
// Custom fields of the practice: the catalog of definitions (`custom_field_definitions`)
// and each patient's values (`custom_field_values`).
//
// A definition has a label (unique per scope without regard to ASCII case), a field type
// fixed at creation ("text", "number", "date", "select" — the last shown as a dropdown), a
// scope fixed at creation ("patient" or "document"; only patient fields carry values), a
// position, and for a dropdown its choices, stored as a compact JSON array of strings.
// Definitions are guarded by their `version` counter (0 at creation); a patient's values
// are saved as one set under the patient's `custom_fields_version`, so saving values never
// conflicts with an edit of the patient's names or tags.
//
// Stateless: every call takes connections from the shared pool and holds no lock of its
// own, so it is safe from any number of threads. No audit entry is written here.
//
// Field ids are always bound as values, never written into SQL text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/versioned.hpp"

namespace keldrin::db {

class Pool;

namespace custom_field_repository {

inline constexpr char kEmptyLabelMessage[] = "Catalog names must not be empty";
inline constexpr char kInvalidDefinitionMessage[] = "Custom field definition is invalid";
inline constexpr char kDropdownNeedsChoiceMessage[] = "a dropdown field needs at least one choice";
// Followed by the JSON reader's description of the fault.
inline constexpr char kCorruptOptionsPrefix[] = "corrupt custom-field options: ";
inline constexpr char kFieldModifiedMessage[] =
    "This field was modified by another session. Please reload and try again.";
inline constexpr char kDocumentScopeFieldMessage[] =
    "This field belongs to a document-scope catalog and can't be set on a patient";
inline constexpr char kFieldDeletedMessage[] =
    "a custom field was deleted by another session; reload and try again";
// The label of the patient's value counter in its conflict and not-found messages.
inline constexpr char kPatientCustomFieldsLabel[] = "Patient custom fields";

// The checks of a new definition, without the database: a label blank after trimming
// (kEmptyLabelMessage), a field type or scope outside the lists, compared byte for byte
// (kInvalidDefinitionMessage), a dropdown without a non-blank choice
// (kDropdownNeedsChoiceMessage). All ValidationError.
void validate_definition(std::string_view label, std::string_view field_type,
                         std::string_view scope,
                         const std::optional<std::vector<std::string>>& options);

// The `options` text to store: none for a type other than "select"; for "select" the
// trimmed non-blank choices in their order (repeats kept) as a compact JSON array, or
// ValidationError kDropdownNeedsChoiceMessage when none is left.
std::optional<std::string> normalize_options(
    std::string_view field_type, const std::optional<std::vector<std::string>>& options);

// The choices of a stored `options` text: none for NULL or blank text; otherwise the text
// must be a JSON array of strings, else ValidationError kCorruptOptionsPrefix + the reader's
// description.
std::optional<std::vector<std::string>> parse_options(const std::optional<std::string>& text);

// The definitions of one scope by position, then lower-cased label. An unknown scope gives
// an empty list. One row with corrupt options fails the whole listing.
std::vector<records::CustomFieldDefinition> list_definitions(Pool& pool, std::string_view scope);

// Stores a definition after validate_definition, at the next position of its scope, and
// answers it with its normalised options. ValidationError `a "<label>" field already exists`
// when the scope holds the label in any ASCII case.
records::CustomFieldDefinition create_definition(
    Pool& pool, std::string_view label, std::string_view field_type, std::string_view scope,
    const std::optional<std::vector<std::string>>& options);

// Changes label, choices and position while the stored version equals `expected_version`;
// answers the definition at version expected + 1. Other positions are not renumbered.
// In this order: kEmptyLabelMessage; NotFound "custom field <id> not found"; the dropdown
// and label checks of creation; Conflict kFieldModifiedMessage for a stale version.
records::CustomFieldDefinition update_definition(
    Pool& pool, std::string_view id, std::string_view label,
    const std::optional<std::vector<std::string>>& options, std::int64_t display_order,
    std::int64_t expected_version);

// Deletes the definition at `expected_version` when no patient holds a value for it:
// Conflict "This field is filled in for <n> patient(s); clear those values before deleting
// it." otherwise; Conflict kFieldModifiedMessage or NotFound as for an update.
void delete_definition(Pool& pool, std::string_view id, std::int64_t expected_version);

// The patient's values by field id, with the patient's value counter (0 and no values for
// an id that is no patient).
records::Versioned<records::CustomFieldValue> get_patient_values(Pool& pool,
                                                                 std::string_view patient_id);

// Replaces all of the patient's values with the non-blank ones given (trimmed; a blank value
// clears its field) while the counter equals `expected_version`, raising it by one. Every
// value is checked before anything is written or the counter compared, in input order:
// ValidationError "field <id> set more than once"; NotFound "custom field <id>" for an id
// that is no definition; Conflict kDocumentScopeFieldMessage; ValidationError for a value
// its type refuses ("<value>" is not a number / is not a valid date (expected YYYY-MM-DD) /
// is not one of the allowed choices). Then Conflict or NotFound under
// kPatientCustomFieldsLabel, and NotFound kFieldDeletedMessage when a definition vanished
// after the checks. A failed save changes nothing. A date is stored zero-padded
// ("1990-5-3" as "1990-05-03"), so stored dates order chronologically as text.
void set_patient_values(Pool& pool, std::string_view patient_id,
                        std::span<const records::CustomFieldValue> values,
                        std::int64_t expected_version);

// Checks a value against a field of `field_type` with `options` and answers the text to
// store: a date in its zero-padded form, so that a date field's values order chronologically.
// ValidationError for a value the type refuses (see set_patient_values).
std::string checked_field_value(const std::string& value, std::string_view field_type,
                                const std::optional<std::vector<std::string>>& options);
// The value rule of "number": optional sign, digits with an optional decimal point (at
// least one digit on either side), optional exponent, and a value finite as a 64-bit float
// (an underflow to zero is finite). No inf, nan or hexadecimal forms.
bool is_finite_decimal_number(std::string_view text);

}  // namespace custom_field_repository
}  // namespace keldrin::db
