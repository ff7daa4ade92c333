#include <fmt/format.h>

#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"

namespace keldrin::db {

std::string tag_tree_depth_trigger_text() { return fmt::format("tag tree deeper than {} levels", MAX_TREE_DEPTH); }

bool is_tag_tree_depth_error(const AppError& error) {
  // The code is the mark of the engine: a DatabaseError that merely repeats the words (a
  // caller's own message, a text read back from somewhere) is not the trigger's refusal.
  if (error.kind() != ErrorKind::DatabaseError || !database_error_code(error).has_value()) return false;
  return error.message().find(tag_tree_depth_trigger_text()) != std::string::npos;
}

}  // namespace keldrin::db
