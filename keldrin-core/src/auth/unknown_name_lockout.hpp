#pragma once
// Private to the auth module: failure counts of user names that match no account.
//
// A name that exists locks after five failures; if a name that does not exist never did,
// the lock message would tell an attacker which names are real. So unknown names count and
// lock the same way, in memory only: this process's sign-ins see the same answers for both,
// and nothing about names that do not exist is ever written down. An entry is keyed by
// HMAC-SHA256 of the ASCII-folded name under a key made for this process, so the memory
// never holds what was typed (often a password typed into the wrong field). The table is
// bounded: when full, an entry without a running lock, or else the least recently used one,
// makes room.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::auth::detail {

inline constexpr std::size_t kUnknownNameCapacity = 4096;

class UnknownNameLockout {
 public:
  enum class Outcome {
    Counted,    // one more failure, still open
    NowLocked,  // the fifth failure: locked for kLockoutSeconds, count back to 0
    Locked,     // locked at `now`: nothing counted, the lock not extended
  };

  explicit UnknownNameLockout(std::size_t capacity);

  // Counts one failure of `name` at `now` unless it is locked then. Thread-safe.
  Outcome record_failure(std::string_view name, util::UtcMillis now);
  std::size_t size() const;

 private:
  using Key = std::array<std::uint8_t, 32>;
  struct Entry {
    std::int64_t failures = 0;
    std::optional<util::UtcMillis> locked_until;
    std::uint64_t last_use = 0;
  };

  Key key_of(std::string_view name) const;
  void make_room(util::UtcMillis now);

  std::array<std::uint8_t, 32> hmac_key_{};
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::uint64_t uses_ = 0;
};

// The process-wide table, made on first use.
UnknownNameLockout& unknown_name_lockout();

}  // namespace keldrin::auth::detail
