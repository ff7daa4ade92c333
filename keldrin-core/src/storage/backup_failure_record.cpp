#include "keldrin/core/storage/backup_failure_record.hpp"

#include <atomic>

#include <fmt/format.h>

namespace keldrin::storage {
namespace {

// Written by one scheduled run at a time; `is_set` is raised last, so a reader that sees it
// also sees the values it guards.
std::atomic<bool> is_set{false};
std::atomic<std::uint64_t> consecutive_failures{0};
std::atomic<std::uint64_t> last_success_ms{0};

std::uint64_t millis_since_epoch(util::UtcMillis t) {
  const std::int64_t ms = t.time_since_epoch().count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<BackupFailureSnapshot> backup_failure_snapshot() noexcept {
  if (!is_set.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t success = last_success_ms.load(std::memory_order_relaxed);
  const std::uint64_t failures = consecutive_failures.load(std::memory_order_relaxed);
  BackupFailureSnapshot snapshot;
  snapshot.consecutive_failures = failures;
  if (success != 0) snapshot.last_success_ms = success;
  return snapshot;
}

void record_scheduled_backup_run(bool succeeded, util::UtcMillis now) noexcept {
  if (succeeded) {
    consecutive_failures.store(0, std::memory_order_relaxed);
    last_success_ms.store(millis_since_epoch(now), std::memory_order_relaxed);
  } else {
    consecutive_failures.fetch_add(1, std::memory_order_relaxed);
  }
  is_set.store(true, std::memory_order_release);
}

void reset_backup_failure_record() noexcept {
  is_set.store(false, std::memory_order_release);
  consecutive_failures.store(0, std::memory_order_relaxed);
  last_success_ms.store(0, std::memory_order_relaxed);
}

std::string render_backup_failure_metrics(const std::optional<BackupFailureSnapshot>& snapshot,
                                          util::UtcMillis now) {
  if (!snapshot) return {};
  std::string out =
      "# HELP kd_backup_consecutive_failures Scheduled backup runs that failed in a row since the "
      "last success (since the service started).\n"
      "# TYPE kd_backup_consecutive_failures gauge\n";
  out += fmt::format("kd_backup_consecutive_failures {}\n", snapshot->consecutive_failures);
  if (snapshot->last_success_ms) {
    const std::uint64_t now_ms = millis_since_epoch(now);
    const std::uint64_t age_ms =
        now_ms < *snapshot->last_success_ms ? 0 : now_ms - *snapshot->last_success_ms;
    out +=
        "# HELP kd_backup_last_success_age_seconds Seconds since the last successful scheduled "
        "backup (absent while none is known).\n"
        "# TYPE kd_backup_last_success_age_seconds gauge\n";
    out += fmt::format("kd_backup_last_success_age_seconds {}\n", age_ms / 1000);
  }
  return out;
}

}  // namespace keldrin::storage
