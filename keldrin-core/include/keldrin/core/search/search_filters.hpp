#pragma once
// Small builders of search statements and walks over a search's taxonomy expression. None
// touches the database; all are pure and safe on any thread. User text that goes into a
// LIKE pattern passes through escape_like_pattern (patient_name_query.hpp) and is matched
// with ESCAPE '\'.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "keldrin/core/records/search.hpp"

namespace keldrin::db {

// Node id -> that node's id and the ids of all its descendants, for the node ids an
// expression names that still exist (deleted nodes have no entry).
using TaxonomyExpansion = std::map<std::string, std::vector<std::string>>;

// The two forms of a custom-field condition over the patient row `p` of a search; the
// ESCAPE clause names one backslash.
inline constexpr char kCustomFieldConditionCorrelated[] =
    "EXISTS (SELECT 1 FROM custom_field_values cfv WHERE cfv.patient_id = p.id AND cfv.field_id = "
    "? AND "
    "cfv.value LIKE ? ESCAPE '\\')";
inline constexpr char kCustomFieldConditionPlain[] =
    "p.id IN (SELECT patient_id FROM custom_field_values WHERE field_id = ? AND value LIKE ? "
    "ESCAPE '\\')";

// For each filter of the request's `customFieldFilters`, in order, whose field id and value
// are both non-empty after trimming White_Space: appends one condition (the correlated form
// when `correlated`) and two parameters, the trimmed field id and "%" + the escaped trimmed
// value + "%". Field ids are bound, never written into the SQL text; an id that names no
// field simply matches no patient.
void build_text_match_filter(std::span<const records::CustomFieldFilter> filters, bool correlated,
                             std::vector<std::string>& conditions,
                             std::vector<std::string>& parameters);

// "SELECT COUNT(*) FROM documents WHERE patient_id = ? AND id NOT IN (?, ?, …)" with
// `excluded` placeholders (an empty list for 0, which excludes nothing).
std::string count_patient_documents(std::size_t excluded);

// Appends every node id the expression names that `ids` does not hold yet, depth first and
// left to right, so the list holds distinct ids in the order of their first mention.
void tax_expr_node_ids(const records::TaxExpr& expression, std::vector<std::string>& ids);

// Whether every match of the expression must carry at least one node of the expansion: a
// tag whose id has a non-empty entry; an `and` with at least one anchored item; an `or`
// with items that all are anchored; never a `not`.
bool tax_expr_is_anchored(const records::TaxExpr& expression, const TaxonomyExpansion& expansion);

}  // namespace keldrin::db
