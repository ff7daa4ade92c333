#pragma once
// A wall clock that tests move by hand; reads and moves are safe from any thread, so
// background workers can stamp rows with it while the test advances it.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::testing {

class ManualClock {
 public:
  explicit ManualClock(
      util::UtcMillis start = util::UtcMillis(std::chrono::milliseconds(1'767'225'600'000)))
      : millis_(start.time_since_epoch().count()) {}

  util::UtcMillis now() const { return util::UtcMillis(std::chrono::milliseconds(millis_.load())); }
  void advance(std::chrono::milliseconds delta) { millis_ += delta.count(); }
  void set(util::UtcMillis t) { millis_ = t.time_since_epoch().count(); }
  // A util::Clock reading this object; the object must outlive it.
  util::Clock clock() const {
    return [this] { return now(); };
  }
  std::string text() const { return util::format_utc_millis(now()); }

 private:
  std::atomic<std::int64_t> millis_;
};

}  // namespace keldrin::testing

namespace keldrin::testing {

// A steady clock that tests move by hand, for throttles and intervals.
class ManualMonotonic {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void advance(std::chrono::nanoseconds delta) { nanos_ += delta.count(); }
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000'000};
};

}  // namespace keldrin::testing
