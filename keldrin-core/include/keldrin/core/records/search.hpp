#pragma once
// Patient and document search requests and their answers. The members of these records
// are filled in by the search module that owns them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// One filter on a patient custom field: patients holding, for the field `field_id`, a
// value that contains `value` (ASCII letters without regard to case).
struct CustomFieldFilter {
  std::string field_id;
  std::string value;

  bool operator==(const CustomFieldFilter&) const = default;
};
KELDRIN_JSON_DECLARE(CustomFieldFilter)

// The taxonomy expression of a search: a tree whose leaves name taxonomy nodes. A node owns
// its children. Its JSON form (tagged by "kind") and its depth and size limits belong to the
// reader of the search request.
struct TaxExpr {
  enum class Kind { Tag, And, Or, Not };

  Kind kind = Kind::Tag;
  std::string id;              // Tag: the node id
  std::vector<TaxExpr> items;  // And, Or: the operands in order; Not: its one operand

  static TaxExpr tag(std::string node_id) { return TaxExpr{Kind::Tag, std::move(node_id), {}}; }
  static TaxExpr all_of(std::vector<TaxExpr> operands) { return TaxExpr{Kind::And, {}, std::move(operands)}; }
  static TaxExpr any_of(std::vector<TaxExpr> operands) { return TaxExpr{Kind::Or, {}, std::move(operands)}; }
  static TaxExpr negate(TaxExpr operand) {
    TaxExpr out{Kind::Not, {}, {}};
    out.items.push_back(std::move(operand));
    return out;
  }

  bool operator==(const TaxExpr&) const = default;
};

struct SearchRequest {};

// One patient row of the patient search.
struct PatientSearchResult {
  std::string patient_id;
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::int64_t document_count = 0;
  std::string last_updated;  // latest import of its documents, else the patient's updated_at
  std::vector<Tag> patient_tags;
  std::vector<std::string> taxonomy_node_ids;
  std::optional<std::string> phone;
  std::map<std::string, std::string> custom_field_values;  // field id -> value

  bool operator==(const PatientSearchResult&) const = default;
};
KELDRIN_JSON_DECLARE(PatientSearchResult)

// A default-constructed response is the empty answer: no rows, a total of 0, no stale
// node ids, no next cursor, not truncated.
struct PatientSearchResponse {
  std::vector<PatientSearchResult> patients;
  std::uint64_t total_patients = 0;
  std::vector<std::string> stale_taxonomy_node_ids;
  std::optional<std::string> next_cursor;
  bool truncated = false;  // exactly when next_cursor is present
};

struct DocumentSearchResponse {};

}  // namespace keldrin::records
