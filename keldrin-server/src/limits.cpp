#include "keldrin/server/limits.hpp"

#include "keldrin/core/app_error.hpp"

namespace keldrin::server {

AddressBudget::AddressBudget(std::size_t limit, MonotonicClock clock)
    : limit_(limit),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

bool AddressBudget::spend(std::mutex& mutex, EventMap& map, std::string_view key,
                          std::size_t limit) {
  const auto now = clock_();
  const auto epoch = std::chrono::steady_clock::time_point{};
  const bool has_cutoff = now - epoch > kWindow;
  const auto cutoff = now - kWindow;
  std::lock_guard lock(mutex);
  if (has_cutoff) {
    for (auto it = map.begin(); it != map.end();) {
      auto& times = it->second;
      std::erase_if(times, [&](auto t) { return t <= cutoff; });
      it = times.empty() ? map.erase(it) : std::next(it);
    }
  }
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), decltype(it->second){}).first;
  if (it->second.size() < limit) {
    it->second.push_back(now);
    return true;
  }
  if (it->second.empty()) map.erase(it);
  return false;
}

bool AddressBudget::try_spend(std::string_view key) {
  return spend(events_mutex_, events_, key, limit_);
}

bool AddressBudget::try_spend_two_level(std::string_view key) {
  if (!spend(fixed_mutex_, fixed_events_, key, kFixedLimit)) return false;
  return spend(events_mutex_, events_, key, limit_);
}

std::size_t AddressBudget::tracked_keys() const {
  std::lock_guard lock(events_mutex_);
  return events_.size();
}

void check_budget_settings(std::size_t login_budget_per_address,
                           std::size_t update_budget_per_address) {
  if (login_budget_per_address < 1 || login_budget_per_address > 1000) {
    throw AppError::validation("login_budget_per_address must be between 1 and 1000");
  }
  if (update_budget_per_address < 1 || update_budget_per_address > 2000) {
    throw AppError::validation("update_budget_per_address must be between 1 and 2000");
  }
}

namespace {

MonotonicClock steady_or(MonotonicClock clock) {
  return clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

UpdateAuditThrottle::UpdateAuditThrottle(MonotonicClock clock)
    : clock_(steady_or(std::move(clock))) {}

bool UpdateAuditThrottle::allow_update_audit(std::string_view address) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Ages count in whole seconds: an entry expires once 3600 of them have passed.
  std::erase_if(last_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kPeriod;
  });
  if (last_.contains(address) || last_.size() >= kMaxAddresses) return false;
  last_.emplace(std::string(address), now);
  return true;
}

std::size_t UpdateAuditThrottle::tracked() const {
  std::lock_guard lock(mutex_);
  return last_.size();
}

PinReportLimiter::PinReportLimiter(std::uint64_t limit, std::chrono::milliseconds window,
                                   MonotonicClock clock)
    : limit_(limit), window_(window), clock_(steady_or(std::move(clock))) {}

bool PinReportLimiter::throttle_client_report(std::string key) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  for (auto it = reports_.begin(); it != reports_.end();) {
    // A report exactly one window old no longer counts.
    std::erase_if(it->second, [&](auto at) { return now - at >= window_; });
    it = it->second.empty() ? reports_.erase(it) : std::next(it);
  }
  auto it = reports_.find(key);
  if (it == reports_.end()) {
    if (reports_.size() >= kMaxKeys) return false;
    it = reports_.emplace(std::move(key), std::vector<std::chrono::steady_clock::time_point>{})
             .first;
  }
  if (it->second.size() >= limit_) {
    // A key admitted only to be refused must not take a place among the 512.
    if (it->second.empty()) reports_.erase(it);
    return false;
  }
  it->second.push_back(now);
  return true;
}

}  // namespace keldrin::server
