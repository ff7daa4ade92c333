#pragma once
// The time source of sign-in, lockout and session checks. Production code passes
// system_clock(); tests pass a function that answers a fixed, movable instant, so that
// idle windows, caps and lock ends are checked to the second without sleeping.

#include <functional>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::auth {

// Answers the current UTC time to the millisecond. Must be safe to call from any thread
// that uses the operation it is passed to.
using Clock = std::function<util::UtcMillis()>;

// The operating system's UTC clock, truncated to the millisecond.
util::UtcMillis utc_now_millis();

// A Clock that calls utc_now_millis; one object for the whole process.
const Clock& system_clock();

}  // namespace keldrin::auth
