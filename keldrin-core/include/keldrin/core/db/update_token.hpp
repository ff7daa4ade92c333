#pragma once
// The current time in the form the database stores. Tokens of optimistic concurrency that
// must move forward past a stored one come from next_row_token (row_token.hpp).

#include <string>

namespace keldrin::db::detail {

// The current UTC time as a stored stamp ("2024-03-05T14:07:09.042Z").
std::string now_stamp();

}  // namespace keldrin::db::detail
