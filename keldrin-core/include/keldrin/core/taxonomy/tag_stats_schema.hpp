#pragma once
// The schema objects of the stored tag counts, as the presence check compares them: the ten
// triggers (each "name|table") and the four tables. The lists are bound as JSON arrays to
// one query over sqlite_master.

#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"

namespace keldrin::db {

// ["trg_tagstats_dt_ai|document_taxonomy", …] with the ten triggers.
std::string_view tag_stats_trigger_names() noexcept;
// ["taxonomy_closure","tag_patient_documents","tag_node_totals","tag_stats_state"].
std::string_view tag_stats_tables() noexcept;

// The text with which the node insert trigger refuses a category below a parent at the
// depth limit: "tag tree deeper than 32 levels". Built from MAX_TREE_DEPTH; the trigger
// carries the same literal, so neither can change without a migration.
std::string tag_tree_depth_trigger_text();
// True when `error` was reported by the database engine (a DatabaseError carrying SQLite's
// code SQLITE_CONSTRAINT_TRIGGER) as the RAISE of tag_tree_depth_trigger_text(), behind any
// step prefix kept with with_details_of. False for every other error, the settle's
// ValidationError refusal included (that one is is_tree_depth_refusal).
bool is_tag_tree_depth_error(const AppError& error);

}  // namespace keldrin::db
