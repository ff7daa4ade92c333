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

}  // namespace keldrin::server
