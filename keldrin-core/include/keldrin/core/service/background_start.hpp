#pragma once
// Everything that runs in the background beside the local service of a workstation that owns
// its vault: the job runner (with the recovery of jobs an earlier run left behind), the upkeep
// of the stored tag search totals, and the thumbnail and preview backfills. The desktop
// program starts it once, after the service is built, and keeps the handle until it ends.
//
// Thread safety: the handle is owned by one caller; its tasks run on threads of their own and
// end when the handle is stopped or destroyed, or when the process-wide signal is set.

#include <chrono>
#include <memory>

namespace keldrin::util {
class ShutdownSignal;
}

namespace keldrin::service {

class LocalService;

// The desktop program's figures: two workers, and the first background pass 15 s after start.
inline constexpr unsigned kDesktopJobWorkers = 2;
inline constexpr std::chrono::seconds kDesktopBackfillInterval{15};

class BackgroundWork {
 public:
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Ends every task at its next wait and waits for them; later calls do nothing.
  void stop_and_join();
  // Threads of the job runner (its boot task and workers) and the tag totals task.
  std::size_t runner_task_count() const;

  struct State;
  explicit BackgroundWork(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Starts the background work of `service`: the job runner with `workers` workers (clamped to
// 1..32) and its start-up recovery, the tag search totals task, and the backfills, each first
// running after `interval` (raised to 1 s when shorter). `stop` is the process-wide signal the
// tasks also watch. Registers the vault's job handlers first.
std::unique_ptr<BackgroundWork> spawn_backfill_tasks(
    const std::shared_ptr<const LocalService>& service, unsigned workers,
    std::chrono::milliseconds interval, const util::ShutdownSignal& stop);

}  // namespace keldrin::service
