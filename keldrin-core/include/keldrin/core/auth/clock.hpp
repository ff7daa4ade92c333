#pragma once
// Sign-in, lockout and session checks take their time from a util::Clock.

#include "keldrin/core/util/clock.hpp"

namespace keldrin::auth {

using util::Clock;
using util::system_clock;
using util::utc_now_millis;

}  // namespace keldrin::auth
