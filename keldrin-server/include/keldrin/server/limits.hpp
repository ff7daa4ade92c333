#pragma once
// The host's bounds on its own load: fair gates that bound how many uploads, exports and
// streams run at once, and per-address budgets that bound how often one address may try a
// password or fetch an update package.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::server {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Events per key (an address, or an account for the password throttle) over a 60-second
// window. Refused attempts are not recorded, so they never lengthen the wait; keys with no
// event left in the window are pruned at every spend. Thread-safe.
class AddressBudget {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  // The fixed level of the login budget: 20 password attempts a minute whatever the
  // configured limit.
  static constexpr std::size_t kFixedLimit = 20;

  explicit AddressBudget(std::size_t limit, MonotonicClock clock = {});

  std::size_t limit() const noexcept { return limit_; }
  // One event of `key` against the configured limit.
  bool try_spend(std::string_view key);
  // The fixed record first (limit 20), then, only when it allowed, the configured one.
  bool try_spend_two_level(std::string_view key);
  std::size_t tracked_keys() const;

 private:
  using EventMap =
      std::map<std::string, std::vector<std::chrono::steady_clock::time_point>, std::less<>>;
  bool spend(std::mutex& mutex, EventMap& map, std::string_view key, std::size_t limit);

  std::size_t limit_;
  MonotonicClock clock_;
  mutable std::mutex events_mutex_;
  EventMap events_;
  std::mutex fixed_mutex_;
  EventMap fixed_events_;
};

// The range checks of the two budgets; throws ValidationError naming the setting.
void check_budget_settings(std::size_t login_budget_per_address,
                           std::size_t update_budget_per_address);

}  // namespace keldrin::server
