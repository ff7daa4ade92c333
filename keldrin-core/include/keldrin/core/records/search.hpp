#pragma once
// Patient and document search requests and their answers. The members of these records
// are filled in by the search module that owns them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/page.hpp"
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
  static TaxExpr all_of(std::vector<TaxExpr> operands) {
    return TaxExpr{Kind::And, {}, std::move(operands)};
  }
  static TaxExpr any_of(std::vector<TaxExpr> operands) {
    return TaxExpr{Kind::Or, {}, std::move(operands)};
  }
  static TaxExpr negate(TaxExpr operand) {
    TaxExpr out{Kind::Not, {}, {}};
    out.items.push_back(std::move(operand));
    return out;
  }

  bool operator==(const TaxExpr&) const = default;
};

// The request of both searches. Every member may be left out of its JSON form: an absent
// optional is empty, an absent list empty, an absent flag false. `patient_name_words`
// tells absent (no word search) from an empty list (a word search that matches nothing).
// The JSON reader refuses unknown and repeated keys; the writer emits every key in
// declaration order, leaving out `patientNameWords` only when it is absent.
struct SearchRequest {
  std::optional<std::string> patient_name;
  std::optional<std::vector<std::string>> patient_name_words;
  std::optional<std::string> dob;
  std::optional<std::string> dob_from;
  std::optional<std::string> dob_to;
  std::optional<std::uint32_t> age_min;
  std::optional<std::uint32_t> age_max;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> patient_created_from;
  std::optional<std::string> patient_created_to;
  std::vector<std::string> patient_tag_ids;
  std::vector<std::string> document_type_tag_ids;
  std::vector<std::vector<std::string>> document_type_tag_groups;
  std::vector<std::string> patient_taxonomy_node_ids;
  std::vector<std::string> document_taxonomy_node_ids;
  std::vector<std::vector<std::string>> patient_taxonomy_node_groups;
  std::vector<std::vector<std::string>> document_taxonomy_node_groups;
  std::vector<std::string> patient_taxonomy_node_not_ids;
  std::vector<std::string> document_taxonomy_node_not_ids;
  std::optional<TaxExpr> patient_taxonomy_expr;
  std::optional<TaxExpr> document_taxonomy_expr;
  std::vector<CustomFieldFilter> custom_field_filters;
  std::optional<std::string> time_category_id;
  bool time_bef_aft = false;
  std::optional<std::int64_t> time_range_low;
  std::optional<std::int64_t> time_range_high;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> sort;
  std::optional<SortDir> sort_dir;
  bool document_taxonomy_per_patient = false;

  bool operator==(const SearchRequest&) const = default;
};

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

  bool operator==(const PatientSearchResponse&) const = default;
};
// Every key is always written, an absent next cursor as null.
KELDRIN_JSON_DECLARE(PatientSearchResponse)

// One document row of the document search, with its patient.
struct DocumentSearchResult {
  std::string document_id;
  std::string patient_id;
  std::string patient_last_name;
  std::string patient_first_name;
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;
  std::string document_date;
  std::string import_date;
  std::string updated_at;
  std::optional<std::string> thumbnail_filename;
  std::vector<Tag> document_tags;
  std::vector<std::string> taxonomy_node_ids;
  std::string patient_date_of_birth;
  std::optional<std::string> patient_phone;
  std::map<std::string, std::string> patient_custom_field_values;

  bool operator==(const DocumentSearchResult&) const = default;
};

// A default-constructed response is the empty answer.
struct DocumentSearchResponse {
  std::vector<DocumentSearchResult> documents;
  std::uint64_t total_patients = 0;
  std::uint64_t total_documents = 0;
  std::vector<std::string> stale_taxonomy_node_ids;
  std::optional<std::string> next_cursor;
  bool truncated = false;  // exactly when next_cursor is present

  bool operator==(const DocumentSearchResponse&) const = default;
};
// Every key is always written, an absent next cursor as null.
KELDRIN_JSON_DECLARE(DocumentSearchResponse)

}  // namespace keldrin::records

namespace keldrin::json {

// A tag-expression node is an object tagged by "kind": {"kind":"tag","id":…},
// {"kind":"and","items":[…]}, {"kind":"or","items":[…]}, {"kind":"not","item":…}; `kind` may
// stand anywhere among the keys, a node holds no other key, and the positional form
// ["not", ["tag","n"]] reads too. Compiled in search_request.cpp.
template <>
struct Codec<records::TaxExpr> {
  static std::string expected();
  static records::TaxExpr read(const Value& v);
  static records::TaxExpr pull(Reader& r);
  static void write(Writer& w, const records::TaxExpr& expression);
};

// The one reader and writer of the search request (described in search_request.cpp), used
// wherever a request travels: command arguments, host bodies, the client.
template <>
struct Codec<records::SearchRequest> {
  static std::string expected();
  static records::SearchRequest read(const Value& v);
  // Read from the text in one pass, so that a failure names its place in the request.
  static records::SearchRequest pull(Reader& r);
  static void write(Writer& w, const records::SearchRequest& request);
};

// Compiled in search_request.cpp.
template <>
struct Codec<records::DocumentSearchResult> {
  static std::string expected();
  static records::DocumentSearchResult read(const Value& v);
  static void write(Writer& w, const records::DocumentSearchResult& result);
};

}  // namespace keldrin::json
