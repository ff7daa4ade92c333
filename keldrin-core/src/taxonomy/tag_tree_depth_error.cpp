#include <fmt/format.h>

#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"

namespace keldrin::db {
namespace {

// SQLITE_CONSTRAINT_TRIGGER: the extended code of every RAISE(ABORT, ...).
constexpr int kConstraintTrigger = 1811;

}  // namespace

std::string tag_tree_depth_trigger_text() {
  return fmt::format("tag tree deeper than {} levels", MAX_TREE_DEPTH);
}

bool is_tag_tree_depth_error(const AppError& error) {
  // The engine's code is the mark: a DatabaseError that merely repeats the words (a caller's
  // own message, a text read back from somewhere) carries none. Every RAISE of a trigger
  // comes back as SQLITE_CONSTRAINT_TRIGGER, and SQLite tells one trigger's RAISE from
  // another's only by the text it raised, so that text is compared after the code.
  if (error.kind() != ErrorKind::DatabaseError || database_error_code(error) != kConstraintTrigger)
    return false;
  return error.message().ends_with(
      database_error_text(kConstraintTrigger, tag_tree_depth_trigger_text()));
}

}  // namespace keldrin::db
