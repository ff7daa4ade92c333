#pragma once
// Loggers of the database module (util::get_logger under the module's names). Messages are
// lower-case with key=value fields and never carry a key, a path or a patient name.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace keldrin::db::detail {

std::shared_ptr<spdlog::logger> logger(const std::string& name);

inline std::shared_ptr<spdlog::logger> pool_logger() { return logger("keldrin_core::db::pool"); }
inline std::shared_ptr<spdlog::logger> open_logger() { return logger("keldrin_core::db::open"); }
inline std::shared_ptr<spdlog::logger> trace_logger() { return logger("keldrin_core::db::trace"); }
inline std::shared_ptr<spdlog::logger> at_rest_logger() {
  return logger("keldrin_core::db::at_rest");
}
inline std::shared_ptr<spdlog::logger> migrate_logger() {
  return logger("keldrin_core::db::migrate");
}

}  // namespace keldrin::db::detail
