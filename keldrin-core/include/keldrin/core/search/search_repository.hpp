#pragma once
// The patient search: its filter conditions, the subtree expansion of taxonomy filters, the
// keyset pages with their totals and cursors, and the loaders that complete the rows.
//
// SQL is assembled from fixed texts, checked identifiers and placeholders; every value is
// bound. A search keeps no state between calls; the position of a paged search lives in
// its cursor. Any number of searches may run at once, each on its own pooled connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_checks.hpp"
#include "keldrin/core/search/search_filters.hpp"
#include "keldrin/core/util/name_search.hpp"

namespace keldrin::db {

class Connection;
class Pool;

// One search call: its budgets, the caller's access groups (absent for an unrestricted
// caller, possibly empty for a restricted one) and the pool.
struct SearchRepository {
  std::uint64_t scan_budget = 40000;
  std::uint64_t walk_budget = 8192;
  std::optional<std::vector<std::string>> access_group_ids;
  std::shared_ptr<Pool> pool;
};

// Requested node id -> the ids of that node and of all its descendants; a requested id that
// names no node maps to an empty list.
using SubtreeMap = TaxonomyExpansion;

// Which rows a taxonomy condition filters and which tagging it reads.
enum class NodeClauseTarget {
  PatientByPatientNodes,
  PatientByDocumentNodes,
  DocumentByDocumentNodes,
  DocumentByPatientNodes,
  DocumentByFilteredPatientDocuments,
};

// The conditions of a search's filters, their binds in placeholder order, and the node ids
// of its tag expressions that name no node.
struct FilterClauses {
  std::vector<std::string> clauses;
  std::vector<std::string> binds;
  std::vector<std::string> stale_node_ids;
};

namespace search_repository {

// Distinct ids per subtree expansion statement.
inline constexpr std::size_t kSubtreeChunk = 400;
// An id list longer than this is bound as one JSON array ("IN (SELECT value FROM
// json_each(?))") instead of one placeholder per id, so that no statement comes near the
// engine's limit on bound variables however large a subtree or an exclusion list grows.
inline constexpr std::size_t kLargeIdList = 2000;

// "<column> IN (?, ?, …)" with the ids appended to `binds`, or the JSON form above.
std::string id_list_condition(std::string_view column, std::span<const std::string> ids,
                              std::vector<std::string>& binds);

// The node condition of `target` around `inner` ("node_id IN (…)").
std::string node_condition(NodeClauseTarget target, std::string_view inner);

// Every requested id as a key, with its subtree (empty for an id that names no node).
// One statement per 400 distinct ids. Throws DatabaseError.
SubtreeMap expand_subtrees(Pool& pool, std::span<const std::string> ids);

// The expression as one condition on `target`; binds appended in placeholder order. A tag
// without a non-empty subtree is "1=0"; an empty AND is "1=1", an empty OR "1=0".
std::string taxonomy_expr_clause(const records::TaxExpr& expression, NodeClauseTarget target,
                                 const SubtreeMap& map, std::vector<std::string>& binds);

// The node groups of one tree as one condition (AND within a group, OR across groups);
// `narrows` is set when every group holds an id with a non-empty subtree.
std::optional<std::string> node_groups_clause(const std::vector<std::vector<std::string>>& groups,
                                              const SubtreeMap& map, NodeClauseTarget target,
                                              std::vector<std::string>& binds, bool& narrows);

// The listed nodes that exist and all their descendants, each once. Throws DatabaseError.
std::vector<std::string> expand_not_ids(Pool& pool, std::span<const std::string> ids);

// The time-category condition, or nothing without a category.
std::optional<std::string> time_tag_clause(const records::SearchRequest& request,
                                           std::string_view outer, std::string_view inner,
                                           std::vector<std::string>& binds);

void patient_tags_clause(const records::SearchRequest& request, std::vector<std::string>& clauses,
                         std::vector<std::string>& binds);
void patient_field_clauses(const records::SearchRequest& request,
                           const search_page::BirthDateBounds& bounds,
                           std::vector<std::string>& clauses, std::vector<std::string>& binds);

enum class TagForm { Grouped, PerTag };
struct TagCondition {
  std::string sql;
  TagForm form = TagForm::Grouped;
};
inline constexpr std::int64_t kTagProbeLimit = 20000;
inline constexpr std::size_t kMaxPerTagIds = 64;
// The document-tag filter on the document-id `column`. The grouped form for more than 64
// distinct tags, the per-tag form while `narrows` is clear, else the probe decides.
std::optional<TagCondition> document_tag_condition(Pool& pool,
                                                   const records::SearchRequest& request,
                                                   std::string_view column, bool narrows,
                                                   std::vector<std::string>& binds);

// The conditions of the patient search, in their fixed order. Throws DatabaseError.
FilterClauses patient_filter_clauses(const SearchRepository& repository,
                                     const records::SearchRequest& request,
                                     const search_page::BirthDateBounds& bounds);

// The conditions of the document search (rows `d` joined to their patient `p`).
FilterClauses document_filter_clauses(const SearchRepository& repository,
                                      const records::SearchRequest& request,
                                      const search_page::BirthDateBounds& bounds);

// The document search: every match when the request has neither limit nor cursor nor the
// per-patient flag, else one keyset page. Throws ValidationError and DatabaseError.
records::DocumentSearchResponse search_documents(const SearchRepository& repository,
                                                 const records::SearchRequest& request);
records::DocumentSearchResponse search_documents(const SearchRepository& repository,
                                                 const records::SearchRequest& request,
                                                 std::chrono::year_month_day today);

// The head of the statement of a search without paging.
std::string unpaged_patient_statement();

// The patient search: every match when the request has neither limit nor cursor, else one
// keyset page. Throws ValidationError for a refused request and DatabaseError.
records::PatientSearchResponse search_patients(const SearchRepository& repository,
                                               const records::SearchRequest& request);
// The same with the clinic's date given (tests pin it).
records::PatientSearchResponse search_patients(const SearchRepository& repository,
                                               const records::SearchRequest& request,
                                               std::chrono::year_month_day today);

}  // namespace search_repository

namespace search_page {

// The name test of a page: the phrase (patientName) and, for a word search, the words
// that must each begin some word of the patient's names.
struct NameWordMatcher {
  util::NameMatcher phrase;
  std::optional<std::vector<std::string>> extra_terms;
};
bool name_matches(const NameWordMatcher& matcher, std::string_view last_name,
                  std::string_view first_name);

// One page statement, as a search fills it in.
struct SearchPageQuery {
  bool scoped = false;
  std::size_t scope_group_count = 0;
  std::vector<std::string> ctes;
  std::vector<SqlArg> cte_binds;
  std::string columns;
  std::vector<std::string> conditions;
  std::vector<SqlArg> condition_binds;
  std::vector<SortKey> sort_keys;
  std::vector<SqlArgKind> key_kinds;
  std::string inner_select;
  std::string from;
  std::string join_back;
  std::size_t patient_key_count = 0;
  bool wrapped = false;
  bool count_patients = false;
  // The custom field a custom-field order names through its bound named parameter.
  std::optional<std::string> sort_field_id;
};

struct PageItem {
  ResultRow row;
  std::vector<SqlArg> keys;
};
struct SearchPage {
  std::vector<PageItem> items;
  std::optional<std::vector<SqlArg>> next_keys;
};
struct SearchTotals {
  std::uint64_t rows = 0;
  std::uint64_t patients = 0;
};

inline constexpr char kForeignCollationMessage[] =
    "a search sort key carries a collation the page cannot copy";
inline constexpr char kScopeMismatchMessage[] =
    "search totals requested for another scope than the page";
inline constexpr char kVanishedRowMessage[] =
    "a search page row vanished from its own read snapshot";
inline constexpr std::uint32_t kDefaultPageSize = 100;
inline constexpr std::uint32_t kMaxPageSize = 200;
// Ids per statement of the loaders that complete a page.
inline constexpr std::size_t kLoaderChunk = 900;

struct SqlText {
  std::string sql;
  std::vector<SqlArg> binds;
};
// Page statement with the mark "{WHERE}" still in place; the limit when given.
SqlText page_sql(const SearchPageQuery& query, std::optional<std::size_t> limit);
SqlText page_with_totals_sql(const SearchPageQuery& query, std::size_t limit);
SqlText totals_sql(const SearchPageQuery& query);

// Reads a page of `page_size` (all rows without one) after `after`, filtering by `matcher`
// in the program. Reads further chunks while names filter rows out.
SearchPage fetch_page(Connection& connection, const SearchPageQuery& query,
                      std::optional<std::size_t> page_size,
                      const std::optional<std::vector<SqlArg>>& after,
                      const NameWordMatcher* matcher);
// A first page and the counts of the whole search in one statement. `expected_scope` is
// the number of the caller's groups, absent for an unrestricted caller.
std::pair<SearchPage, SearchTotals> page_with_totals(Connection& connection,
                                                     const SearchPageQuery& query,
                                                     std::optional<std::size_t> expected_scope,
                                                     std::size_t page_size);
SearchTotals count_totals(Connection& connection, const SearchPageQuery& query,
                          std::optional<std::size_t> expected_scope);
std::uint64_t max_rowids(Connection& connection, bool documents);

// Whether the candidate rows are estimated at most the scan budget: the largest row id of
// patients (documents), lowered to the stored totals of the request's bounding node when
// they are servable, unless `no_lowering`.
bool within_scan_budget(const SearchRepository& repository, Connection& connection,
                        const records::SearchRequest& request, bool document_search,
                        bool no_lowering);

// The access-group restriction that the conditions carry: (scoped, group count).
std::pair<bool, std::size_t> access_group_scope(const std::vector<std::string>& conditions);

// The one document taxonomy node of a request whose only filter is that node.
std::optional<std::string> single_document_node(const records::SearchRequest& request);

// Loaders: owner id -> what the owner carries. Empty lists run no statement.
enum class OwnerKind { Patient, Document };
using TagMap = std::unordered_map<std::string, std::vector<records::Tag>>;
using NodeMap = std::unordered_map<std::string, std::vector<std::string>>;
using CustomMap = std::unordered_map<std::string, std::map<std::string, std::string>>;
TagMap tag_loader(Connection& connection, OwnerKind owner, std::span<const std::string> ids);
NodeMap taxonomy_loader(Connection& connection, OwnerKind owner, std::span<const std::string> ids);
CustomMap custom_field_loader(Connection& connection, std::span<const std::string> ids);

// What a result page carries beside its rows: the rows' tags and taxonomy nodes, and the
// custom-field values of their patients (for patient rows, the rows themselves).
struct Enrichment {
  TagMap tags;
  NodeMap nodes;
  CustomMap custom;
};
Enrichment load_enrichment(Connection& connection, OwnerKind owner,
                           std::span<const std::string> ids,
                           std::span<const std::string> patient_ids);

// The NOT-tag conjuncts of a document expression and the rest that must be read per patient.
std::pair<std::vector<records::TaxExpr>, std::optional<records::TaxExpr>> split_per_patient(
    const records::TaxExpr& expression);
// Appends the ids of the tags under an even number of NOTs that `ids` does not hold yet.
void positive_tag_ids(const records::TaxExpr& expression, std::vector<std::string>& ids);

inline constexpr char kWordSearchDocumentsMessage[] =
    "The word-by-word name search applies to the patient search only.";

// The cursor label of the patient search: "search-patients:<label>:<asc|desc>", with
// ":unkeyed" appended while the order falls back to the unkeyed name expression (a cursor of
// one order is refused by the other, which would place rows without a key elsewhere).
std::string patient_cursor_label(std::string_view sort_label, bool descending, bool unkeyed);

}  // namespace search_page
}  // namespace keldrin::db
