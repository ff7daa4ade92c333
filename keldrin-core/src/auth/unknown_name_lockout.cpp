#include "auth/unknown_name_lockout.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::auth::detail {

UnknownNameLockout::UnknownNameLockout(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
  const std::vector<std::uint8_t> key = util::random_bytes(hmac_key_.size());
  std::copy(key.begin(), key.end(), hmac_key_.begin());
}

UnknownNameLockout::Key UnknownNameLockout::key_of(std::string_view name) const {
  // Accounts are found without regard to ASCII case: so are the names that match none.
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Key out{};
  unsigned int written = 0;
  if (HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
           reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), out.data(),
           &written) == nullptr ||
      written != out.size()) {
    throw AppError::crypto("HMAC-SHA256 computation failed");
  }
  return out;
}

void UnknownNameLockout::make_room(util::UtcMillis now) {
  // A running lock is what the table is for: give up the least recently used entry without
  // one, and only when every entry is locked, the least recently used of all.
  auto victim = entries_.end();
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest == entries_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    const bool locked = it->second.locked_until && *it->second.locked_until > now;
    if (!locked && (victim == entries_.end() || it->second.last_use < victim->second.last_use))
      victim = it;
  }
  entries_.erase(victim != entries_.end() ? victim : oldest);
}

UnknownNameLockout::Outcome UnknownNameLockout::record_failure(std::string_view name,
                                                               util::UtcMillis now) {
  const Key key = key_of(name);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) make_room(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& entry = it->second;
  entry.last_use = ++uses_;
  if (entry.locked_until) {
    if (*entry.locked_until > now) return Outcome::Locked;
    entry.locked_until.reset();
  }
  if (++entry.failures >= kLockoutThreshold) {
    entry.failures = 0;
    entry.locked_until = now + std::chrono::seconds(kLockoutSeconds);
    return Outcome::NowLocked;
  }
  return Outcome::Counted;
}

std::size_t UnknownNameLockout::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

UnknownNameLockout& unknown_name_lockout() {
  // Never destroyed: sign-ins may still run on other threads while statics are torn down.
  static auto* table = new UnknownNameLockout(kUnknownNameCapacity);
  return *table;
}

}  // namespace keldrin::auth::detail
