#pragma once
// The one SQL condition that confines a query to the patients of a caller's access groups.
// The patient lists and both searches build it here, so that a restricted caller sees the
// same patients wherever he looks.

#include <cstddef>
#include <string>
#include <string_view>

namespace keldrin::db {

// `column` IN the patients of n access groups (n placeholders, bound by the caller in
// group order), or "0" for no group: a caller restricted to no group sees nothing.
// `column` is SQL text and must come from code, never from input.
std::string access_group_condition(std::string_view column, std::size_t group_count);

}  // namespace keldrin::db
