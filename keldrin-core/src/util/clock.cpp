#include "keldrin/core/util/clock.hpp"

#include <chrono>

namespace keldrin::util {

UtcMillis utc_now_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

const Clock& system_clock() {
  static const Clock clock = utc_now_millis;
  return clock;
}

}  // namespace keldrin::util
