#pragma once
// Keyed locks: work on one record (a document, a template, a stored file) runs one after
// another while work on other records runs side by side, without a lock per record and
// without a table that grows with the vault. A key picks one of 256 stripes by its hash;
// two keys on the same stripe exclude each other, which is accepted.
//
// Rules for callers: hold at most one key of a KeyedMutex at a time (two keys can share a
// stripe, so taking a second key while holding one can deadlock), and do the whole
// read-modify-write of the record while holding its guard.
//
// Thread safety: a KeyedMutex is shared between threads through std::shared_ptr; every
// function here may be called concurrently. Waiters on one stripe are granted it in the
// order in which they began to wait. A guard may be released on a thread other than the
// one that acquired it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace keldrin::util {

class KeyedMutex;

// Holds one stripe of a KeyedMutex until it is destroyed or released. Movable, not
// copyable; a moved-from guard holds nothing. It keeps its KeyedMutex alive.
class KeyedMutexGuard {
 public:
  KeyedMutexGuard(KeyedMutexGuard&& other) noexcept;
  KeyedMutexGuard& operator=(KeyedMutexGuard&& other) noexcept;
  KeyedMutexGuard(const KeyedMutexGuard&) = delete;
  KeyedMutexGuard& operator=(const KeyedMutexGuard&) = delete;
  ~KeyedMutexGuard();

  // Frees the stripe now; the next waiter in line gets it. Idempotent.
  void release() noexcept;
  bool holds() const noexcept { return owner_ != nullptr; }
  std::size_t stripe() const noexcept { return stripe_; }

 private:
  friend class KeyedMutex;
  KeyedMutexGuard(std::shared_ptr<KeyedMutex> owner, std::size_t stripe) noexcept
      : owner_(std::move(owner)), stripe_(stripe) {}

  std::shared_ptr<KeyedMutex> owner_;
  std::size_t stripe_ = 0;
};

class KeyedMutex {
 public:
  // Fixed: the stripe of a key is part of how concurrent work is ordered, and the
  // workstation and the host compute it the same way.
  static constexpr std::size_t kStripeCount = 256;

  KeyedMutex();
  ~KeyedMutex();
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // 64-bit FNV-1a of the key's bytes exactly as given (no folding or trimming).
  static std::uint64_t hash_key(std::string_view key) noexcept;
  static std::size_t stripe_of(std::string_view key) noexcept {
    return hash_key(key) % kStripeCount;
  }

  // Blocks until the key's stripe is held by the caller.
  static KeyedMutexGuard lock(const std::shared_ptr<KeyedMutex>& mutex, std::string_view key);
  // Waits at most `timeout` for the key's stripe. A wait that runs out leaves the stripe
  // and its queue as they were without it; the waiters behind it keep their turn.
  static std::optional<KeyedMutexGuard> try_lock_for(const std::shared_ptr<KeyedMutex>& mutex,
                                                     std::string_view key,
                                                     std::chrono::nanoseconds timeout);

  // Number of callers currently waiting for the stripe (not counting the holder). For
  // tests and diagnostics; the answer may be stale as soon as it is returned.
  std::size_t waiting_on_stripe(std::size_t stripe) const;

 private:
  friend class KeyedMutexGuard;
  struct Stripe;
  struct Waiter;

  // Returns true once the stripe is held; false when the deadline passed first.
  bool acquire(std::size_t stripe, const std::chrono::steady_clock::time_point* deadline);
  void release(std::size_t stripe) noexcept;

  std::unique_ptr<Stripe[]> stripes_;
};

// The program's own table, for work keyed by a stored file name (opening a stored file in an
// outside program). Built on first use, exactly once however many threads ask at the same
// time, and never freed: guards taken from it may outlive any one caller.
const std::shared_ptr<KeyedMutex>& process_keyed_mutex();

// The form callers use: take the guard for a record's key, do the work, drop the guard.
inline KeyedMutexGuard keyed_mutex_lock(const std::shared_ptr<KeyedMutex>& mutex,
                                        std::string_view key) {
  return KeyedMutex::lock(mutex, key);
}

}  // namespace keldrin::util
