#pragma once
// The stored tag totals as a search uses them: whether they may answer a one-node tag
// search, the totals they give its first page, the check of those totals against the page
// actually read, and the switch-off when they contradict it. Warnings go to the log target
// keldrin_core::db::search_repository::search_strategy and begin "tag search:".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_repository.hpp"

namespace keldrin::db {

class Connection;
class Pool;

namespace search_strategy {

enum class StoredCountsLabel : std::uint8_t {
  NotConsulted = 0,
  NotServable = 1,
  GuardRefused = 2,
  Implausible = 3,
  Unreadable = 4,
  Servable = 5,
  Tripped = 6,
};
std::string_view label_text(StoredCountsLabel label);

struct StoredCounts {
  enum class Kind { Unscoped, Scoped, NotServed };
  Kind kind = Kind::NotServed;
  std::int64_t documents = 0;
  std::int64_t patients = 0;
  std::int64_t patients_in_groups = 0;  // Scoped only
  std::string node_id;
  std::vector<std::string> subtree;
  std::int64_t node_documents = 0;
  std::int64_t patients_total = 0;
  StoredCountsLabel label = StoredCountsLabel::NotServable;
};

// The stored totals of `node_id` for this page query and caller; never throws (read
// failures are reported and answered as NotServed, Unreadable).
StoredCounts stored_counts(std::string_view node_id, Connection& connection,
                           const search_page::SearchPageQuery& query,
                           const records::SearchRequest& request,
                           const std::optional<std::vector<std::string>>& access_group_ids);

// Whether the query is exactly the one-node tag search of `subtree` (optionally scoped and
// name-narrowed).
bool single_node_guard(const search_page::SearchPageQuery& query,
                       const std::optional<std::vector<std::string>>& access_group_ids,
                       const records::SearchRequest& request,
                       const std::vector<std::string>& subtree);
std::string node_in_clause(bool document_search, std::size_t count);

// The document node that bounds the request's candidates (a lone tag, the first tag of an
// AND, a single group's first id, a lone listed id), if any.
std::optional<std::string> bounding_node(const records::SearchRequest& request);

// Totals for a first page, or the label to fall back with.
struct StoredPageTotals {
  bool use = false;
  std::uint64_t documents = 0;
  std::uint64_t patients = 0;
  StoredCountsLabel fallback = StoredCountsLabel::NotServable;
};
StoredPageTotals stored_patient_rows(
    const StoredCounts& counts, const std::optional<std::vector<std::string>>& access_group_ids,
    const records::SearchRequest& request, const search_page::NameWordMatcher* matcher,
    Connection& connection);

struct CountsContradiction {
  std::int64_t stored_documents = 0;
  std::int64_t stored_patients = 0;
  std::int64_t page_rows_at_least = 0;
  std::int64_t page_patients_at_least = 0;
  bool page_complete = false;
};

// Warns once and starts the switch-off in the background; the caller does not wait.
void report_contradiction(const std::shared_ptr<Pool>& pool,
                          const CountsContradiction& contradiction);
// At most one warning line every 600 seconds per process, with the suppressed count.
void report_unreadable(const AppError& error);
// The same at `now_seconds` (whole seconds since 1970; 0 or less counts as 1).
void report_unreadable(const AppError& error, std::int64_t now_seconds);
// The SQLite result code a DatabaseError's text carries, if any.
std::optional<std::int64_t> sqlite_code(const AppError& error);

// ---- The read strategies of a tag search page ----

enum class SearchStrategy : std::uint8_t {
  Collect = 0,
  PatientWalk = 1,
  DateWalk = 2,
  ScopeDriven = 3
};
std::string_view strategy_text(SearchStrategy strategy);

struct StrategyInputs {
  bool paged = true;
  std::uint32_t page_size = 0;
  std::string sort;                      // the sort label; "cf:…" for a custom field
  const StoredCounts* stored = nullptr;  // when the stored totals served the search
  std::uint64_t document_bound = 0;
  bool document_search = false;
  bool name_keys_complete = false;
  bool name_word_filter = false;
};

inline constexpr std::uint64_t kMinChunk = 32;
inline constexpr std::uint64_t kMaxChunk = 8192;

// The cheapest way to read the page by fixed cost constants; Collect unless a walk or the
// caller's scope is expected to beat the plain statement.
SearchStrategy pick(const StrategyInputs& inputs, std::uint64_t walk_budget, bool restricted);
struct Plan {
  std::uint64_t chunk = 0;
  SearchStrategy strategy = SearchStrategy::Collect;
};
Plan plan(const SearchRepository& repository, const StrategyInputs& inputs);

// The page query's conditions with the node condition as a correlated EXISTS, when the
// query is a pure one-node tag search.
struct Rewritten {
  std::vector<std::string> conditions;
  std::vector<SqlArg> binds;
};
std::optional<Rewritten> exists_rewrite(
    const search_page::SearchPageQuery& query,
    const std::optional<std::vector<std::string>>& access_group_ids,
    const records::SearchRequest& request, const std::vector<std::string>& subtree);
search_page::SearchPageQuery scope_query(const search_page::SearchPageQuery& query,
                                         const std::string& node_id,
                                         const std::vector<std::string>& access_group_ids,
                                         const Rewritten& rewritten);

// Rows after (strict) or from (inclusive: the last key compared with >= / <=) the values.
KeysetCondition chunk_condition(const std::vector<SortKey>& keys, const std::vector<SqlArg>& values,
                                bool inclusive);

struct ChooseAnswer {
  search_page::SearchPage page;
  bool budget_switch = false;
  SearchStrategy used = SearchStrategy::Collect;
};
// Reads the page with the planned strategy on `connection`.
ChooseAnswer choose(const Plan& planned, const SearchRepository& repository, Connection& connection,
                    const StoredCounts& stored, const search_page::SearchPageQuery& query,
                    const std::optional<std::vector<SqlArg>>& cursor,
                    const search_page::NameWordMatcher* matcher,
                    const records::SearchRequest& request, std::size_t page_size);

void log_answer(bool budget_switch, SearchStrategy strategy, StoredCountsLabel label);

// Runs tag_stats::switch_off_if_on on a detached thread of its own, limited to 5 seconds.
void switch_off_stored_counts(std::shared_ptr<Pool> pool);

}  // namespace search_strategy
}  // namespace keldrin::db
