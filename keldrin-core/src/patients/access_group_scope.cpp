#include "keldrin/core/patients/access_group_scope.hpp"

#include <fmt/format.h>

#include "keldrin/core/db/id_chunks.hpp"

namespace keldrin::db {

std::string access_group_condition(std::string_view column, std::size_t group_count) {
  if (group_count == 0) return "0";
  return fmt::format("{} IN (SELECT patient_id FROM patient_access_groups WHERE group_id IN ({}))",
                     column, sql_placeholders(group_count));
}

}  // namespace keldrin::db
