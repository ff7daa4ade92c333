#pragma once
// How the scheduled backup fares, for the host's metrics page: how many scheduled runs failed
// in a row and when one last succeeded, counted since the process started. The scheduled run
// writes it (one run at a time, under the backup permit); anyone may take a snapshot at any
// time without a lock. Until the first scheduled run has ended the record is not set and the
// page carries no backup lines.

#include <cstdint>
#include <optional>
#include <string>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::storage {

struct BackupFailureSnapshot {
  std::uint64_t consecutive_failures = 0;
  std::optional<std::uint64_t> last_success_ms;  // ms since 1970-01-01 UTC; none while unknown
};

// A copy of the record; absent while it is not set. Reads each cell once; allocates nothing.
std::optional<BackupFailureSnapshot> backup_failure_snapshot() noexcept;

// The end of one scheduled run: a failure adds one to the count; a success clears the count
// and records `now` as the last success. Either sets the record.
void record_scheduled_backup_run(bool succeeded, util::UtcMillis now) noexcept;

// Back to the state at start: not set, no failures, no success known. For tests.
void reset_backup_failure_record() noexcept;

// The metrics lines of a snapshot, each ended by a line feed: nothing while absent; the
// consecutive-failure gauge while set; and the age in whole seconds of the last success when
// one is known (0 when it lies in the future or the clock reads before 1970).
std::string render_backup_failure_metrics(const std::optional<BackupFailureSnapshot>& snapshot,
                                          util::UtcMillis now);

}  // namespace keldrin::storage
