#pragma once
// Removing a stored file or folder that something else may hold open for a moment (a virus
// scanner, a thumbnailer, a client still reading): a few attempts a short pause apart, and
// the kind of the last failure for the warning or audit entry of a removal that did not
// finish. Safe on any thread; blocks its caller for the pauses.

#include <functional>
#include <string>

namespace keldrin::service {

// Attempts and the pause between them: long enough for a scanner to let go, short enough
// that a request waiting on it is not held up for more than a second.
inline constexpr int kRemovalAttempts = 5;
inline constexpr int kRemovalPauseMs = 200;

struct RemovalOutcome {
  bool removed = false;
  std::string last_error;       // the last failure's text when not removed
  std::string last_error_kind;  // its kind in CamelCase ("ResourceBusy", "PermissionDenied")
};

// Runs `remove` up to kRemovalAttempts times, kRemovalPauseMs apart, until it succeeds. A
// failure saying the target is already gone counts as success.
RemovalOutcome remove_with_retries(const std::function<void()>& remove);

}  // namespace keldrin::service
