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
#include "keldrin/core/records/search.hpp"

namespace keldrin::db {

class Connection;
class Pool;
struct SearchRepository;

namespace search_page {
struct SearchPageQuery;
struct NameWordMatcher;
}  // namespace search_page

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
                           const search_page::SearchPageQuery& query, const records::SearchRequest& request,
                           const std::optional<std::vector<std::string>>& access_group_ids);

// Whether the query is exactly the one-node tag search of `subtree` (optionally scoped and
// name-narrowed).
bool single_node_guard(const search_page::SearchPageQuery& query,
                       const std::optional<std::vector<std::string>>& access_group_ids,
                       const records::SearchRequest& request, const std::vector<std::string>& subtree);
std::string node_in_clause(bool document_search, std::size_t count);

// Totals for a first page, or the label to fall back with.
struct StoredPageTotals {
  bool use = false;
  std::uint64_t documents = 0;
  std::uint64_t patients = 0;
  StoredCountsLabel fallback = StoredCountsLabel::NotServable;
};
StoredPageTotals stored_patient_rows(const StoredCounts& counts,
                                     const std::optional<std::vector<std::string>>& access_group_ids,
                                     const records::SearchRequest& request,
                                     const search_page::NameWordMatcher* matcher, Connection& connection);

struct CountsContradiction {
  std::int64_t stored_documents = 0;
  std::int64_t stored_patients = 0;
  std::int64_t page_rows_at_least = 0;
  std::int64_t page_patients_at_least = 0;
  bool page_complete = false;
};

// Warns once and starts the switch-off in the background; the caller does not wait.
void report_contradiction(const std::shared_ptr<Pool>& pool, const CountsContradiction& contradiction);
// At most one warning line every 600 seconds per process, with the suppressed count.
void report_unreadable(const AppError& error);
// The SQLite result code a DatabaseError's text carries, if any.
std::optional<std::int64_t> sqlite_code(const AppError& error);

// Runs tag_stats::switch_off_if_on on a detached thread of its own, limited to 5 seconds.
void switch_off_stored_counts(std::shared_ptr<Pool> pool);

}  // namespace search_strategy
}  // namespace keldrin::db
