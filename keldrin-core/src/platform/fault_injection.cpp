#include "keldrin/core/platform/fault_injection.hpp"

#include <atomic>

#include "platform/fault_injection_internal.hpp"

namespace keldrin::platform {
namespace {

constexpr int kOpCount = 2;
std::atomic<int> g_pending[kOpCount];

std::atomic<int>& slot(FsOp op) { return g_pending[static_cast<int>(op)]; }

}  // namespace

void inject_fs_faults(FsOp op, int count) { slot(op).store(count > 0 ? count : 0); }

void clear_fs_faults() {
  for (auto& pending : g_pending) pending.store(0);
}

int pending_fs_faults(FsOp op) { return slot(op).load(); }

namespace detail {

bool take_fs_fault(FsOp op) noexcept {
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
