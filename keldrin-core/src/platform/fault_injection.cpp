#include "keldrin/core/platform/fault_injection.hpp"

#include <atomic>
#include <mutex>

#include "platform/fault_injection_internal.hpp"

namespace keldrin::platform {
namespace {

constexpr int kOpCount = 4;
std::atomic<int> g_pending[kOpCount];

// The flag keeps the common case (no observer) to one atomic load per operation.
std::atomic<bool> g_observed{false};
std::mutex g_observer_mutex;
FsObserver g_observer;

std::atomic<int>& slot(FsOp op) { return g_pending[static_cast<int>(op)]; }

void notify(FsOp op) noexcept {
  if (!g_observed.load(std::memory_order_acquire)) return;
  FsObserver observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  if (!observer) return;
  try {
    observer(op);
  } catch (...) {
    // An observer only watches; what it throws must not change the operation.
  }
}

}  // namespace

void inject_fs_faults(FsOp op, int count) { slot(op).store(count > 0 ? count : 0); }

void clear_fs_faults() {
  for (auto& pending : g_pending) pending.store(0);
}

int pending_fs_faults(FsOp op) { return slot(op).load(); }

ScopedFsObserver::ScopedFsObserver(FsObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
  g_observed.store(true, std::memory_order_release);
}

ScopedFsObserver::~ScopedFsObserver() {
  std::lock_guard lock(g_observer_mutex);
  g_observer = nullptr;
  g_observed.store(false, std::memory_order_release);
}

namespace detail {

bool take_fs_fault(FsOp op) noexcept {
  notify(op);
  auto& pending = slot(op);
  int current = pending.load();
  // Decrement only while positive, so concurrent callers consume exactly `count` faults.
  while (current > 0) {
    if (pending.compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace keldrin::platform
