#include "db/update_token.hpp"

#include <chrono>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::db::detail {

std::string now_stamp() { return util::format_utc_millis(std::chrono::system_clock::now()); }

std::optional<std::string> advance_stamp(std::string_view stored, const std::string& now) {
  if (stored < std::string_view(now)) return now;
  const std::optional<util::UtcMillis> parsed = util::parse_utc_millis(stored);
  if (!parsed) return std::nullopt;
  std::string next = util::format_utc_millis(*parsed + std::chrono::milliseconds(1));
  // Past year 9999 the stamp gains a digit and no longer sorts after the stored one.
  if (!(std::string_view(next) > stored)) return std::nullopt;
  return next;
}

}  // namespace keldrin::db::detail
