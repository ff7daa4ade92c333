#pragma once
// Time-stamp version tokens of single rows. A row's `updated_at` doubles as its optimistic
// concurrency token: a save names the token it read and the write matches on it. That is
// only sound while every save stores a token different from all earlier ones, so a new
// token never goes back or repeats: two saves in one millisecond, a clock stepped back or a
// stored token from a clock that ran ahead all still give a strictly later token.
//
// The clock is a parameter so that tests can pin "now" instead of racing the millisecond.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/time_text.hpp"

// The same rule inside one UPDATE statement, for rows whose `updated_at` is their token:
// the current time, or the stored token plus 1 ms when that is not earlier.
#define KELDRIN_SQL_NEXT_UPDATED_AT             \
  "MAX(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), " \
  "COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', updated_at, '+0.001 seconds'), ''))"

namespace keldrin::db {

using util::Clock;
using util::system_clock;

enum class RowTokenFault {
  None,
  // The stored token is not in the stamp form, so it cannot be advanced. A clock reading
  // can never equal it either.
  Unreadable,
  // The stored token is the last stamp the form can write in order (year 9999).
  CannotAdvance,
};

struct RowToken {
  // The token to write; with a fault, the clock's reading (which callers may refuse).
  std::string text;
  RowTokenFault fault = RowTokenFault::None;
};

// The clock's reading as a stamp; when a stored token exists and that text is not greater
// than it (byte order, which is time order for stamps), the stored token plus 1 ms.
RowToken next_row_token(const Clock& clock, std::optional<std::string_view> stored);

}  // namespace keldrin::db
