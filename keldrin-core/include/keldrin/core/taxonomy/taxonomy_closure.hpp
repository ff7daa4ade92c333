#pragma once
// The ancestor closure of the taxonomy tree and the settling of the stored tag counts after
// the tree changed shape.
//
// The closure holds one row per (category, category at or below it). The count triggers
// keep it current row by row, but a move, a re-key or a child inserted before its parent
// only marks the tree dirty. A settle rebuilds the closure and recounts exactly the
// categories whose descendants changed and carry document tags, or, when that would touch
// SETTLE_RECOUNT_BUDGET rows or more, switches the counts off for the background fill.
// It counts the way the triggers do: per category and patient, the distinct documents of
// an existing patient that carry the category or one below it.
//
// Everything but settle_tree runs on the caller's connection; the writers (rebuild_closure,
// rebuild_taxonomy_closure, settle_if_dirty) need the caller's BEGIN IMMEDIATE transaction
// and leave the rollback of a failure to it. No in-memory state: any thread may call.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::db {

class Connection;
class Pool;

// A category lies at most this many levels below its root (a root is level 0). A chain of
// n categories costs n(n+1)/2 closure rows; the count triggers carry the same number in
// their depth test and message, so it cannot change without a migration.
inline constexpr int MAX_TREE_DEPTH = 32;
// Rows a settle may estimate for its recount under the write lock; at this many or more it
// switches the counts off and leaves the work to the chunked background fill.
inline constexpr std::int64_t SETTLE_RECOUNT_BUDGET = 5000;

// The depth refusal, with MAX_TREE_DEPTH filled in. Callers tell it apart by kind
// (ValidationError) and by comparing this whole text.
std::string tree_depth_message();
bool is_tree_depth_refusal(const AppError& error);

struct TagStatsState {
  bool row_present = false;  // the state row was found and read in full
  bool valid = false;        // stored valid is exactly 1
  bool tree_dirty = false;
  std::optional<std::string> fill_after;
  std::int64_t patients_total = 0;
  unsigned tables_present = 0;    // of the four tables
  unsigned triggers_present = 0;  // of the ten triggers, each on its own table
};

// Ancestor id to its descendant ids (itself included), both in byte order.
using ClosureMap = std::map<std::string, std::set<std::string>>;

struct ClosureChange {
  std::int64_t valid_before = 0;
  // Every category whose descendant set changed, to the descendants gained or lost.
  ClosureMap changed;
};

struct SettleOutcome {
  std::vector<std::string> changed_nodes;    // id order
  std::vector<std::string> recounted_nodes;  // id order; empty when switched off
  std::int64_t estimated_rows = 0;           // 0 to the budget
  bool switched_off = false;
};

// Reads the state row and how many of the tables and triggers exist. A missing table or
// row, or a row that cannot be read as its types, reads as absent, never as an error.
TagStatsState read_tag_stats_state(Connection& executor);

// The settle itself, whatever tree_dirty says. Every caller passes SETTLE_RECOUNT_BUDGET.
// ValidationError tree_depth_message() or DatabaseError; the caller rolls back.
SettleOutcome rebuild_taxonomy_closure(Connection& transaction, std::int64_t budget);

namespace tag_stats {

// valid = 0; a missing state row is no error.
void invalidate(Connection& executor);
// (document count, patient count) of the category; (0, 0) without a totals row. Does not
// judge whether the stored counts may be served.
std::pair<std::int64_t, std::int64_t> node_totals(Connection& executor, std::string_view node_id);
// True only when the state row exists and holds an integer tree_dirty other than 0.
bool read_tree_dirty(Connection& executor);
ClosureMap load_closure(Connection& executor);

// Rewrites the whole closure from taxonomy_nodes and answers what changed. Leaves valid 0
// and tree_dirty 1 for the caller's settle (or fill) to resolve before its commit.
// ValidationError tree_depth_message() before writing anything when a category lies deeper
// than MAX_TREE_DEPTH below its root.
ClosureChange rebuild_closure(Connection& transaction);

// No outcome when the tree is clean; otherwise the settle with SETTLE_RECOUNT_BUDGET.
std::optional<SettleOutcome> settle_if_dirty(Connection& transaction);

// settle_if_dirty in a BEGIN IMMEDIATE transaction of its own. A clean tree costs one read
// and never takes the write lock. On failure nothing changed and the tree is still dirty.
std::optional<SettleOutcome> settle_tree(Pool& pool);

}  // namespace tag_stats
}  // namespace keldrin::db
