#include "keldrin/core/audit/audit_key.hpp"

#include <atomic>
#include <mutex>

#include "audit/audit_internal.hpp"

namespace keldrin::audit {
namespace {

// Never destroyed: appends may still run on other threads while static objects are torn
// down at exit.
db::Key32& slot_storage() {
  static auto* storage = new db::Key32();
  return *storage;
}

std::atomic<const db::Key32*> g_installed{nullptr};
std::mutex g_install_mutex;

}  // namespace

bool install_audit_key(const db::Key32& key) {
  std::lock_guard lock(g_install_mutex);
  if (const db::Key32* current = g_installed.load(std::memory_order_acquire)) {
    if (*current == key) return true;
    detail::audit_logger()->warn("audit key slot already holds another key; install refused");
    return false;
  }
  db::Key32& storage = slot_storage();
  storage = key;
  g_installed.store(&storage, std::memory_order_release);
  return true;
}

const db::Key32* installed_audit_key() noexcept {
  return g_installed.load(std::memory_order_acquire);
}

}  // namespace keldrin::audit
