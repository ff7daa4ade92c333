#pragma once
// The time source of everything that stamps or compares times (sign-in, sessions, row
// tokens). Production code passes system_clock(); tests pass a function that answers a
// fixed, movable instant, so windows and tokens are checked to the millisecond without
// sleeping.

#include <functional>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::util {

// Answers the current UTC time to the millisecond. Must be safe to call from any thread
// that uses the operation it is passed to.
using Clock = std::function<UtcMillis()>;

// The operating system's UTC clock, truncated to the millisecond.
UtcMillis utc_now_millis();

// A Clock that calls utc_now_millis; one object for the whole process.
const Clock& system_clock();

}  // namespace keldrin::util
