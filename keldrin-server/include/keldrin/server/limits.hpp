#pragma once
// The host's bounds on its own load: fair gates that bound how many uploads, exports and
// streams run at once, and per-address budgets that bound how often one address may try a
// password or fetch an update package.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Whether a served update download is audited: at most once an hour per address, so a
// workstation that polls or retries does not flood the audit trail. At most 4096 addresses
// are tracked; a new address beyond them is not audited until older ones expire. Thread-safe.
class UpdateAuditThrottle {
 public:
  static constexpr std::chrono::seconds kPeriod{3600};
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit UpdateAuditThrottle(MonotonicClock clock = {});
  bool allow_update_audit(std::string_view address);
  std::size_t tracked() const;

 private:
  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

// How often a client may report an event that the host then audits: at most `limit` reports
// per key in any window; refusals are not counted. While 512 keys have reports in the window
// no new key is admitted. Thread-safe.
class PinReportLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 512;

  PinReportLimiter(std::uint64_t limit, std::chrono::milliseconds window,
                   MonotonicClock clock = {});
  bool throttle_client_report(std::string key);

 private:
  std::uint64_t limit_;
  std::chrono::milliseconds window_;
  MonotonicClock clock_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>, std::less<>> reports_;
};

// The range checks of the two budgets; throws ValidationError naming the setting.
void check_budget_settings(std::size_t login_budget_per_address,
                           std::size_t update_budget_per_address);

}  // namespace keldrin::server
