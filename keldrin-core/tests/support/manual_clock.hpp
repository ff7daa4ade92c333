#pragma once
// A wall clock that tests move by hand; reads and moves are safe from any thread, so
// background workers can stamp rows with it while the test advances it.

#include <atomic>
#include <chrono>

#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::testing {

class ManualClock {
 public:
  explicit ManualClock(util::UtcMillis start = util::UtcMillis(std::chrono::milliseconds(1'767'225'600'000)))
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
