#pragma once
// The job runner: pools of workers that claim the oldest due job, hold a lease on it that a
// heartbeat renews, run the handler of its kind and record done, a requeue with back-off,
// or failed; and the boot task of the desktop's pool, which recovers what the last run left
// behind, sweeps expired leases, queues the orphan reconciliation and purges old jobs.
//
// Every loop watches its pool's stop signal, which the caller may tie to the process-wide
// shutdown signal. The pieces each loop runs per pass (JobWorker::run_cycle,
// BootTask::recover and BootTask::tick) are public so that their decisions can be driven
// step by step with an injected clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/jobs/job_system.hpp"

namespace keldrin::jobs {

// At most this many workers per pool: each holds a pooled connection while it claims.
inline constexpr unsigned kMaxWorkersPerPool = 32;
// 0 asks for one worker; more than the maximum gets the maximum.
unsigned job_worker_count(unsigned requested) noexcept;

// "w-<pid>-<8 hex of a fresh uuid>-<process-wide counter>".
std::string make_worker_id();

// Back-off before attempt n+1 after a transient failure of attempt n: 5 s, 30 s, then
// 120 s for every later attempt.
std::chrono::seconds retry_delay_after_attempt(std::int64_t attempts) noexcept;

// Keeps runner_count: one share per task of a pool; the last share to go counts the pool
// out, provided the job system still exists.
class RunnerPoolGuard {
 public:
  explicit RunnerPoolGuard(std::weak_ptr<JobSystem> system) : system_(std::move(system)) {}
  ~RunnerPoolGuard();
  RunnerPoolGuard(const RunnerPoolGuard&) = delete;
  RunnerPoolGuard& operator=(const RunnerPoolGuard&) = delete;

 private:
  std::weak_ptr<JobSystem> system_;
};

class JobWorker {
 public:
  enum class Cycle { RanJob, Idle, ClaimFailed, Ended };

  JobWorker(std::weak_ptr<JobSystem> system, std::shared_ptr<const StopSignal> stop);
  const std::string& worker_id() const noexcept { return worker_id_; }

  // One pass: probe, claim, run and record. Idle and ClaimFailed leave the wake ticket
  // taken before the probe in *ticket, for the idle wait.
  Cycle run_cycle(std::uint64_t* ticket = nullptr);
  // The loop: waits for the boot signal when given, then cycles until stopped.
  void run(std::shared_ptr<const StopSignal> boot_done = nullptr,
           std::shared_ptr<RunnerPoolGuard> guard = nullptr);

 private:
  void run_claimed(JobSystem& system, const JobRow& row);
  std::weak_ptr<JobSystem> system_;
  std::shared_ptr<const StopSignal> stop_;
  std::string worker_id_;
};

// Renews the lease of a running job every beat until `sleep` answers false (the handler has
// ended) or a renewal finds no live lease of this worker (logged once, then it ends).
// `sleep` waits one beat and answers whether to go on.
void run_lease_heartbeat(const std::string& job_id, const std::string& worker_id, db::Pool& pool,
                         const util::Clock& clock, const JobTimings& timings,
                         const std::function<bool(std::chrono::milliseconds)>& sleep);

// Boot recovery statement: fails running jobs in their last attempt. Only rows whose lease
// has run out are taken: a job whose worker (in this or another process) still renews its
// lease is left to it.
std::int64_t fail_jobs_interrupted_in_last_attempt(db::Pool& pool, const util::Clock& clock);

struct PurgeResult {
  std::uint64_t removed = 0;
  bool drained = false;
  std::optional<AppError> error;
};
// Deletes done and cancelled jobs older than 7 days and failed ones older than 30 days (by
// creation and finish), in batches with a pause, within the time budget.
PurgeResult purge_finished_jobs(JobSystem& system, const StopSignal& stop);

class BootTask {
 public:
  BootTask(std::weak_ptr<JobSystem> system, std::shared_ptr<const StopSignal> stop);
  // Recovers interrupted jobs and wakes the workers; notes the start instant.
  void recover();
  // One pass of the main loop (lease sweep, reconciliation, purge); false when the task
  // should end (job system gone or its pool closed, or stopped).
  bool tick();
  // The time until the next pass.
  std::chrono::milliseconds next_wait() const;
  // recover(), release the workers, then tick at each wait until stopped.
  void run(std::shared_ptr<StopSignal> boot_done, std::shared_ptr<RunnerPoolGuard> guard);

 private:
  std::weak_ptr<JobSystem> system_;
  std::shared_ptr<const StopSignal> stop_;
  std::chrono::steady_clock::time_point started_{};
  bool reconciliation_queued_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_drained_purge_;
};

// What run_job_runner hands back. The stop signal ends every task of the pool at its next
// pass. Destroying the handle detaches tasks that were not joined.
class JobRunnerHandle {
 public:
  JobRunnerHandle() = default;
  JobRunnerHandle(std::shared_ptr<StopSignal> stop, std::vector<std::thread> tasks,
                  unsigned workers)
      : stop_(std::move(stop)), tasks_(std::move(tasks)), workers_(workers) {}
  JobRunnerHandle(JobRunnerHandle&&) = default;
  JobRunnerHandle& operator=(JobRunnerHandle&&) = default;
  ~JobRunnerHandle();

  void stop();
  // Stops and waits for every task to end.
  void join();
  const std::shared_ptr<StopSignal>& stop_signal() const noexcept { return stop_; }
  std::size_t task_count() const noexcept { return tasks_.size(); }
  unsigned worker_count() const noexcept { return workers_; }

 private:
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::thread> tasks_;
  unsigned workers_ = 0;
};

// Starts a pool: the boot task first when asked for, then the workers. `shutdown`, when
// given, stops the pool too.
JobRunnerHandle run_job_runner(const std::shared_ptr<JobSystem>& system, unsigned requested_workers,
                               bool with_boot_recovery,
                               const std::shared_ptr<StopSignal>& shutdown = nullptr);

// The on-demand pool of the service operations that queue or wait for jobs: started only
// when no pool of the system is alive and none was started on demand before. Besides the
// workers it runs a watchdog that stops the pool when the system or its database pool goes
// away and sweeps expired leases at each boot tick, so a crashed worker's job is taken up
// even without the desktop's boot task. Answers whether it started a pool.
bool start_job_runner(const std::shared_ptr<JobSystem>& system, unsigned requested_workers,
                      const std::shared_ptr<StopSignal>& shutdown = nullptr);

}  // namespace keldrin::jobs
