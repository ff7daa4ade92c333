#include "keldrin/core/util/keyed_mutex.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace keldrin::util {

namespace {

// 64-bit FNV-1a parameters; changing them moves every key to another stripe.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

// A caller waiting for a stripe. It lives on the waiting thread's stack and is linked
// into the stripe's queue only while it waits, so nothing is allocated per wait or per
// key.
struct KeyedMutex::Waiter {
  std::condition_variable wake;
  bool granted = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// One stripe: a flag and a FIFO queue of waiters behind a short internal mutex. The
// stripe is handed straight from the releasing holder to the oldest waiter, so while
// anyone waits `held` never drops to false and a newcomer cannot overtake the queue.
// Invariant: !held implies an empty queue. Aligned to a cache line so that busy stripes
// do not slow their neighbours.
struct alignas(64) KeyedMutex::Stripe {
  mutable std::mutex guard;
  bool held = false;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  std::size_t waiting = 0;

  void enqueue(Waiter* w) noexcept {
    w->prev = tail;
    w->next = nullptr;
    if (tail != nullptr) {
      tail->next = w;
    } else {
      head = w;
    }
    tail = w;
    ++waiting;
  }

  void unlink(Waiter* w) noexcept {
    if (w->prev != nullptr) {
      w->prev->next = w->next;
    } else {
      head = w->next;
    }
    if (w->next != nullptr) {
      w->next->prev = w->prev;
    } else {
      tail = w->prev;
    }
    w->prev = w->next = nullptr;
    --waiting;
  }
};

KeyedMutex::KeyedMutex() : stripes_(new Stripe[kStripeCount]) {}

KeyedMutex::~KeyedMutex() = default;

std::uint64_t KeyedMutex::hash_key(std::string_view key) noexcept {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : key) {
    // The byte's value, not the (possibly signed) char's: UTF-8 bytes above 0x7f must
    // hash the same on every platform.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

KeyedMutexGuard KeyedMutex::lock(const std::shared_ptr<KeyedMutex>& mutex, std::string_view key) {
  if (!mutex) throw std::invalid_argument("keyed mutex is null");
  const std::size_t stripe = stripe_of(key);
  mutex->acquire(stripe, nullptr);
  return KeyedMutexGuard(mutex, stripe);
}

std::optional<KeyedMutexGuard> KeyedMutex::try_lock_for(const std::shared_ptr<KeyedMutex>& mutex,
                                                        std::string_view key,
                                                        std::chrono::nanoseconds timeout) {
  if (!mutex) throw std::invalid_argument("keyed mutex is null");
  const std::size_t stripe = stripe_of(key);
  const auto now = std::chrono::steady_clock::now();
  // A time-out too long to add to the clock without overflow is a wait without end.
  const bool unbounded = timeout >= std::chrono::steady_clock::time_point::max() - now;
  const auto deadline =
      unbounded ? std::chrono::steady_clock::time_point::max()
                : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (!mutex->acquire(stripe, unbounded ? nullptr : &deadline)) return std::nullopt;
  return KeyedMutexGuard(mutex, stripe);
}

std::size_t KeyedMutex::waiting_on_stripe(std::size_t stripe) const {
  if (stripe >= kStripeCount) throw std::out_of_range("keyed mutex stripe out of range");
  const Stripe& s = stripes_[stripe];
  std::lock_guard<std::mutex> lock(s.guard);
  return s.waiting;
}

bool KeyedMutex::acquire(std::size_t stripe,
                         const std::chrono::steady_clock::time_point* deadline) {
  Stripe& s = stripes_[stripe];
  std::unique_lock<std::mutex> lock(s.guard);
  if (!s.held) {
    s.held = true;
    return true;
  }
  Waiter self;
  s.enqueue(&self);
  if (deadline == nullptr) {
    self.wake.wait(lock, [&] { return self.granted; });
    return true;
  }
  if (self.wake.wait_until(lock, *deadline, [&] { return self.granted; })) {
    // Granted, possibly in the same instant as the deadline: the stripe is ours.
    return true;
  }
  // Given up before the grant: leave the queue. The stripe's holder and the waiters
  // behind us are untouched, so the next release goes to the next waiter in line.
  s.unlink(&self);
  return false;
}

void KeyedMutex::release(std::size_t stripe) noexcept {
  Stripe& s = stripes_[stripe];
  std::lock_guard<std::mutex> lock(s.guard);
  Waiter* next = s.head;
  if (next == nullptr) {
    s.held = false;
    return;
  }
  s.unlink(next);
  next->granted = true;
  // Notified under the lock: the waiter cannot leave its wait (and destroy `wake`)
  // before this call returns.
  next->wake.notify_one();
}

KeyedMutexGuard::KeyedMutexGuard(KeyedMutexGuard&& other) noexcept
    : owner_(std::move(other.owner_)), stripe_(other.stripe_) {
  other.owner_.reset();
}

KeyedMutexGuard& KeyedMutexGuard::operator=(KeyedMutexGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    other.owner_.reset();
    stripe_ = other.stripe_;
  }
  return *this;
}

KeyedMutexGuard::~KeyedMutexGuard() { release(); }

void KeyedMutexGuard::release() noexcept {
  if (owner_ == nullptr) return;
  // Release before dropping the reference: it may be the last one.
  owner_->release(stripe_);
  owner_.reset();
}

const std::shared_ptr<KeyedMutex>& process_keyed_mutex() {
  // Leaked on purpose: a guard still held while static objects are destroyed at exit must
  // find its table alive.
  static const auto* const table = new std::shared_ptr<KeyedMutex>(std::make_shared<KeyedMutex>());
  return *table;
}

}  // namespace keldrin::util
