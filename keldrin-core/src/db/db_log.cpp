#include "db/db_log.hpp"

#include "keldrin/core/util/logging.hpp"

namespace keldrin::db::detail {

std::shared_ptr<spdlog::logger> logger(const std::string& name) { return util::get_logger(name); }

}  // namespace keldrin::db::detail
