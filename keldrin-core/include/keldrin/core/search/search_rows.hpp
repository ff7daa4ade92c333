#pragma once
// Small routines of the search pages and of the import job: rows paired with their keyset
// sort-key values, taxonomy filter groups made from a flat id list, and the picked nodes
// that may tag a document.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/records/search.hpp"

namespace keldrin::db {

// One byte per sort key of a page: 0 integer, 1 real, anything else text. The page query
// names the keys' expressions k0, k1, … in key order.
using SortKeyKind = std::uint8_t;

// The named column as the kind says; NULL gives 0, 0.0 or the empty text. A missing
// column or a value of another storage class (a real key also takes an integer) is a
// DatabaseError; the page queries never produce one.
SqlArg read_sort_key_column(const ResultRow& row, std::string_view column, SortKeyKind kind);
// The values of k0, k1, … for the kinds, in order.
std::vector<SqlArg> sort_key_values(const ResultRow& row, std::span<const SortKeyKind> kinds);

using RowWithSortKeys = std::pair<ResultRow, std::vector<SqlArg>>;
// One pair per row, in row order; an empty value list when the page has no sort key.
std::vector<RowWithSortKeys> pair_rows_with_sort_keys(std::vector<ResultRow> rows,
                                                      std::span<const SortKeyKind> kinds);

// What the patient search read beside its page, by patient id (an absent patient has none).
using PatientTagsById = std::unordered_map<std::string, std::vector<records::Tag>>;
using PatientNodeIdsById = std::unordered_map<std::string, std::vector<std::string>>;
using PatientCustomValuesById = std::unordered_map<std::string, std::map<std::string, std::string>>;

// One result per row of a patient search page, in row order: the columns id, last_name,
// first_name, date_of_birth, doc_count (integer), last_updated and phone (text or NULL),
// and copies of what the three maps hold for the patient.
std::vector<records::PatientSearchResult> assemble_patient_search_results(
    const std::vector<ResultRow>& rows, const PatientTagsById& tags,
    const PatientNodeIdsById& node_ids, const PatientCustomValuesById& custom_values);

// Appends one group per id, holding just that id, in order.
void copy_node_id_list(std::span<const std::string> node_ids,
                       std::vector<std::vector<std::string>>& groups);

// Keeps, in order, the ids equal byte for byte to some known id (repeats stay or go
// together); an empty known list empties the list.
void retain_known_node_ids(std::vector<std::string>& node_ids, std::span<const std::string> known);

}  // namespace keldrin::db
