#include "keldrin/core/db/row_token.hpp"

#include <chrono>

namespace keldrin::db {

RowToken next_row_token(const Clock& clock, std::optional<std::string_view> stored) {
  RowToken token{util::format_utc_millis(clock()), RowTokenFault::None};
  if (!stored || token.text > *stored) return token;
  const std::optional<util::UtcMillis> parsed = util::parse_utc_millis(*stored);
  if (!parsed) {
    token.fault = RowTokenFault::Unreadable;
    return token;
  }
  std::string advanced = util::format_utc_millis(*parsed + std::chrono::milliseconds(1));
  // Past 9999-12-31T23:59:59.999Z the stamp grows a fifth year digit and sorts before.
  if (!(advanced > *stored)) {
    token.fault = RowTokenFault::CannotAdvance;
    return token;
  }
  token.text = std::move(advanced);
  return token;
}

}  // namespace keldrin::db
