#pragma once
// The order of one patient search page: the chosen sort and direction turned into order
// keys over the patient row `p` (expression, direction, and the kind of value the page
// cursor keeps for it). The search writes the keys into its ORDER BY, selects their values
// as k0, k1, … and builds the next page's condition from them (keyset_page_condition).
// Stateless; safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/db/page.hpp"
#include "keldrin/core/records/page.hpp"

namespace keldrin::db {

class Pool;
class Statement;

namespace search_page {

enum class PatientSortKind {
  LastName,
  FirstName,
  Dob,
  DocumentCount,
  LastUpdated,
  DocumentDate,
  Phone,
  Custom
};

// A resolved search sort. For Custom, `custom_field_id` names a custom field definition of
// scope 'patient'.
struct PatientSearchSort {
  PatientSortKind kind = PatientSortKind::LastName;
  std::string custom_field_id;
};

// The named parameter through which a custom-field order names its field.
inline constexpr char kSortFieldParameter[] = ":sort_field_id";

// The order keys and, in the same order, the kinds of their cursor values. A custom-field
// order refers to its field through kSortFieldParameter, whose value is `sort_field_id`:
// a statement that uses these keys binds it with bind_order_parameters (positional values
// go through bind_search_arguments, which passes over the named parameter).
struct PatientOrderKeys {
  std::vector<SortKey> keys;
  std::vector<SqlArgKind> kinds;
  std::optional<std::string> sort_field_id;
};

// "The search sort key is not valid."
inline constexpr char kInvalidSearchSortMessage[] = "The search sort key is not valid.";

// The sort a request names: "lastName", "firstName", "dob", "lastUpdated", "documentCount",
// "documentDate", "phone", or "cf:" and a custom field id (checked later, by
// patient_order_keys, before any name key is touched); ValidationError
// kInvalidSearchSortMessage for anything else.
PatientSearchSort resolve_patient_sort(const std::string& label);

// Builds the keys of `sort` in direction `dir`. Always asks name_key_order_expression
// first (filling missing name keys, whatever the sort), so a failing name-key check only
// changes the last-name expression. A custom field id is checked here before it is used:
// 1 to 64 ASCII letters, digits, "_" or "-", naming a definition of scope 'patient'
// (ValidationError kInvalidSearchSortMessage otherwise); whether its
// `field_type` is "number" is read from that definition. The lookup's failure is a
// DatabaseError.
PatientOrderKeys patient_order_keys(const std::shared_ptr<Pool>& pool,
                                    const PatientSearchSort& sort, records::SortDir dir);

// Binds the named parameter of `order`, if it has one, on a statement that uses its keys.
void bind_order_parameters(Statement& statement, const PatientOrderKeys& order);

// Appends the tie-break: `name_key_expression` ascending (text), then "p.id" ascending
// (text), whatever the page direction.
void append_name_tiebreak(PatientOrderKeys& keys, const std::string& name_key_expression);

}  // namespace search_page
}  // namespace keldrin::db
