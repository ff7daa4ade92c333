#pragma once
// Waiting for another thread to reach a state it cannot announce itself (queued on a lock,
// blocked in a pool), instead of sleeping and hoping it got there.

#include <chrono>
#include <functional>

namespace keldrin::testing {

// Checks `reached` until it holds or `limit` has passed, and answers whether it held. The
// limit only stops a broken test; a passing one returns as soon as the state is there.
bool eventually(const std::function<bool()>& reached,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace keldrin::testing
