#include "keldrin/core/db/update_token.hpp"

#include <chrono>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::db::detail {

std::string now_stamp() { return util::format_utc_millis(std::chrono::system_clock::now()); }

}  // namespace keldrin::db::detail
