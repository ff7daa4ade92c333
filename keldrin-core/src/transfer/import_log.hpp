#pragma once
// The one logger of the transfer import; its lines begin with "transfer import: ".

#include <spdlog/spdlog.h>

#include <memory>

#include "keldrin/core/util/logging.hpp"

namespace keldrin::transfer {

inline const std::shared_ptr<spdlog::logger>& import_logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::transfer::import");
  return log;
}

}  // namespace keldrin::transfer
