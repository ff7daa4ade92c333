// Keyed locks with real threads: exclusion per stripe, independence across stripes,
// arrival order, and waits that are given up.

#include "keldrin/core/util/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keldrin::util {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something is broken, never on the passing path.
constexpr auto kLongWait = 10s;

// Polls until `n` callers wait on the stripe; the FIFO tests start each waiter only after
// the previous one is queued, so their arrival order is known.
void wait_until_waiting(const KeyedMutex& mutex, std::size_t stripe, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (mutex.waiting_on_stripe(stripe) != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters never queued";
    std::this_thread::sleep_for(1ms);
  }
}

// A key other than `key` that falls into the same stripe.
std::string colliding_key(const std::string& key) {
  const std::size_t stripe = KeyedMutex::stripe_of(key);
  for (int i = 0;; ++i) {
    std::string candidate = "doc-" + std::to_string(i);
    if (candidate != key && KeyedMutex::stripe_of(candidate) == stripe) return candidate;
  }
}

TEST(KeyedMutex, StripeIsFnv1aOfTheKeyBytesModulo256) {
  struct Case {
    std::string key;
    std::uint64_t hash;
    std::size_t stripe;
  };
  const std::vector<Case> cases = {
      {"a", 0xaf63dc4c8601ec8cULL, 0x8c},
      {"", 0xcbf29ce484222325ULL, 0x25},
      {"foobar", 0x85944171f73967e8ULL, 0xe8},
      // Bytes above 0x7f hash by their unsigned value (a sign-extended char would not).
      {"\xff", 0xaf64724c8602eb6eULL, 0x6e},
      {"\xc3\xa9", 0x0ac21707b7181e01ULL, 0x01},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyedMutex::hash_key(c.key), c.hash) << "key of " << c.key.size() << " bytes";
    EXPECT_EQ(KeyedMutex::stripe_of(c.key), c.stripe) << "key of " << c.key.size() << " bytes";
  }
  // No folding or trimming.
  EXPECT_NE(KeyedMutex::hash_key("A"), KeyedMutex::hash_key("a"));
  EXPECT_NE(KeyedMutex::hash_key("a "), KeyedMutex::hash_key("a"));
}

TEST(KeyedMutex, HoldersOfOneKeyNeverOverlap) {
  auto mutex = std::make_shared<KeyedMutex>();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long long counter = 0;  // deliberately unsynchronised: only the lock protects it

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KeyedMutexGuard guard = keyed_mutex_lock(mutex, "document-42");
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
}

TEST(KeyedMutex, KeysOnDifferentStripesDoNotWaitForEachOther) {
  auto mutex = std::make_shared<KeyedMutex>();
  ASSERT_NE(KeyedMutex::stripe_of("a"), KeyedMutex::stripe_of("b"));

  KeyedMutexGuard held = keyed_mutex_lock(mutex, "a");
  bool acquired = false;
  std::thread other([&] {
    auto guard = KeyedMutex::try_lock_for(mutex, "b", kLongWait);
    acquired = guard.has_value();
  });
  other.join();  // would time out after kLongWait if "b" waited for "a"
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(held.holds());
}

TEST(KeyedMutex, DistinctKeysOnOneStripeSerialiseLikeOneKey) {
  auto mutex = std::make_shared<KeyedMutex>();
  const std::string first = "template-7";
  const std::string second = colliding_key(first);

  std::optional<KeyedMutexGuard> held = keyed_mutex_lock(mutex, first);
  std::atomic<bool> second_acquired{false};
  std::thread waiter([&] {
    KeyedMutexGuard guard = keyed_mutex_lock(mutex, second);
    second_acquired = true;
  });
  wait_until_waiting(*mutex, KeyedMutex::stripe_of(first), 1);
  EXPECT_FALSE(second_acquired.load());

  held.reset();
  waiter.join();
  EXPECT_TRUE(second_acquired.load());
}

TEST(KeyedMutex, WaitersAreGrantedInArrivalOrder) {
  auto mutex = std::make_shared<KeyedMutex>();
  const std::size_t stripe = KeyedMutex::stripe_of("patient-file");
  constexpr int kWaiters = 6;

  std::optional<KeyedMutexGuard> held = keyed_mutex_lock(mutex, "patient-file");
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      KeyedMutexGuard guard = keyed_mutex_lock(mutex, "patient-file");
      std::lock_guard<std::mutex> lock(order_lock);
      order.push_back(i);
    });
    wait_until_waiting(*mutex, stripe, static_cast<std::size_t>(i) + 1);
  }
  held.reset();
  for (auto& t : waiters) t.join();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mutex->waiting_on_stripe(stripe), 0u);
}

TEST(KeyedMutex, AbandonedWaitLeavesTheQueueToTheNextWaiters) {
  auto mutex = std::make_shared<KeyedMutex>();
  const std::size_t stripe = KeyedMutex::stripe_of("doc");

  std::optional<KeyedMutexGuard> held = keyed_mutex_lock(mutex, "doc");
  std::mutex order_lock;
  std::vector<std::string> order;
  auto record = [&](std::string who) {
    std::lock_guard<std::mutex> lock(order_lock);
    order.push_back(std::move(who));
  };

  // First in line waits for good; second gives up while third waits behind it.
  std::thread first([&] {
    KeyedMutexGuard guard = keyed_mutex_lock(mutex, "doc");
    record("first");
  });
  wait_until_waiting(*mutex, stripe, 1);
  std::atomic<bool> gave_up{false};
  std::thread second([&] {
    auto guard = KeyedMutex::try_lock_for(mutex, "doc", 1500ms);
    gave_up = !guard.has_value();
    if (guard) record("second");
  });
  wait_until_waiting(*mutex, stripe, 2);
  std::thread third([&] {
    KeyedMutexGuard guard = keyed_mutex_lock(mutex, "doc");
    record("third");
  });
  wait_until_waiting(*mutex, stripe, 3);

  second.join();  // the stripe stays held throughout, so its wait runs out
  EXPECT_TRUE(gave_up.load());
  EXPECT_EQ(mutex->waiting_on_stripe(stripe), 2u);

  held.reset();
  first.join();
  third.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));

  // Nothing is left holding or waiting: the stripe is free at once.
  EXPECT_EQ(mutex->waiting_on_stripe(stripe), 0u);
  EXPECT_TRUE(KeyedMutex::try_lock_for(mutex, "doc", 0ms).has_value());
}

TEST(KeyedMutex, AbandonedWaitOfTheOnlyWaiterLeavesTheStripeToItsHolder) {
  auto mutex = std::make_shared<KeyedMutex>();
  const std::size_t stripe = KeyedMutex::stripe_of("doc");

  std::optional<KeyedMutexGuard> held = keyed_mutex_lock(mutex, "doc");
  EXPECT_FALSE(KeyedMutex::try_lock_for(mutex, "doc", 20ms).has_value());
  EXPECT_FALSE(KeyedMutex::try_lock_for(mutex, "doc", 0ms).has_value());
  EXPECT_EQ(mutex->waiting_on_stripe(stripe), 0u);

  // The holder still holds: a new waiter is granted only when it lets go.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    KeyedMutexGuard guard = keyed_mutex_lock(mutex, "doc");
    acquired = true;
  });
  wait_until_waiting(*mutex, stripe, 1);
  EXPECT_FALSE(acquired.load());
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(KeyedMutex, GuardMovesAndIsReleasedOnAnotherThread) {
  auto mutex = std::make_shared<KeyedMutex>();
  KeyedMutexGuard guard = keyed_mutex_lock(mutex, "template-1");
  KeyedMutexGuard moved = std::move(guard);
  EXPECT_FALSE(
      guard.holds());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(moved.holds());
  EXPECT_FALSE(KeyedMutex::try_lock_for(mutex, "template-1", 0ms).has_value());

  std::thread releaser([g = std::move(moved)]() mutable { g.release(); });
  releaser.join();

  auto again = KeyedMutex::try_lock_for(mutex, "template-1", 0ms);
  ASSERT_TRUE(again.has_value());
  // Releasing twice, then destroying, frees the stripe once and only once.
  again->release();
  again->release();
  EXPECT_TRUE(KeyedMutex::try_lock_for(mutex, "template-1", 0ms).has_value());
}

TEST(KeyedMutex, GuardKeepsItsKeyedMutexAlive) {
  std::weak_ptr<KeyedMutex> weak;
  std::optional<KeyedMutexGuard> guard;
  {
    auto mutex = std::make_shared<KeyedMutex>();
    weak = mutex;
    guard = keyed_mutex_lock(mutex, "k");
  }
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(KeyedMutex, ProcessTableIsBuiltOnceForAllFirstUses) {
  constexpr int kThreads = 16;
  std::vector<const KeyedMutex*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[static_cast<std::size_t>(i)] = process_keyed_mutex().get();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen.front(), nullptr);
  for (const KeyedMutex* table : seen) EXPECT_EQ(table, seen.front());

  // One table: a file name held by one caller is not available to another until released.
  KeyedMutexGuard held = keyed_mutex_lock(process_keyed_mutex(), "scan-0001.png");
  EXPECT_FALSE(KeyedMutex::try_lock_for(process_keyed_mutex(), "scan-0001.png",
                                        std::chrono::milliseconds(1)));
  held.release();
  EXPECT_TRUE(KeyedMutex::try_lock_for(process_keyed_mutex(), "scan-0001.png",
                                       std::chrono::milliseconds(100)));
  // A table built apart from it is independent of it.
  auto other = std::make_shared<KeyedMutex>();
  const KeyedMutexGuard in_process = keyed_mutex_lock(process_keyed_mutex(), "scan-0002.png");
  EXPECT_TRUE(KeyedMutex::try_lock_for(other, "scan-0002.png", std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace keldrin::util
