#include "keldrin/core/jobs/job_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <spdlog/spdlog.h>

#include "jobs/job_sql.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::jobs {
namespace {

using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& runner_log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::runner");
  return logger;
}
const std::shared_ptr<spdlog::logger>& repository_log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::repository");
  return logger;
}

constexpr std::string_view kProbeSql =
    "SELECT 1 FROM jobs WHERE state = 'queued' AND (run_after IS NULL OR run_after <= ?) LIMIT 1";
const std::string kClaimSql =
    "UPDATE jobs SET state = 'running', attempts = attempts + 1, worker_id = ?, lease_until = ?, "
    "run_after = NULL, "
    "started_at = COALESCE(started_at, ?) WHERE id = (SELECT id FROM jobs WHERE state = 'queued' "
    "AND (run_after IS "
    "NULL OR run_after <= ?) ORDER BY created_at, rowid LIMIT 1) AND state = 'queued' RETURNING " +
    std::string(kJobColumns);
constexpr std::string_view kDoneSql =
    "UPDATE jobs SET state = 'done', result_document_id = ?, outcome = ?, last_error = NULL, "
    "finished_at = ?, "
    "lease_until = NULL, progress_done = COALESCE(progress_total, progress_done) WHERE id = ? AND "
    "worker_id = ? AND "
    "state = 'running'";
constexpr std::string_view kRetrySql =
    "UPDATE jobs SET state = 'queued', last_error = ?, run_after = ?, lease_until = NULL, "
    "worker_id = NULL WHERE id "
    "= ? AND worker_id = ? AND state = 'running'";
constexpr std::string_view kRenewSql =
    "UPDATE jobs SET lease_until = ? WHERE id = ? AND worker_id = ? AND state = 'running' AND "
    "lease_until >= ?";
constexpr std::string_view kBootFailSql =
    "UPDATE jobs SET state = 'failed', last_error = ?, finished_at = ?, lease_until = NULL, "
    "worker_id = NULL WHERE "
    "state = 'running' AND attempts >= max_attempts AND (lease_until IS NULL OR lease_until < ?)";
constexpr std::string_view kPurgeCondition =
    "(state IN ('done', 'cancelled') AND created_at < ? AND COALESCE(finished_at, created_at) < ?) "
    "OR (state = "
    "'failed' AND created_at < ? AND COALESCE(finished_at, created_at) < ?)";

constexpr std::string_view kUnknownKind = "unknown job kind";
constexpr std::string_view kCrashed = "the task stopped unexpectedly";
constexpr std::string_view kInterruptedLastAttempt =
    "the task was interrupted during its last attempt";
constexpr std::string_view kReconcileKey = "reconcile-orphans";
constexpr std::chrono::seconds kRetention7{604'800};
constexpr std::chrono::seconds kRetention30{2'592'000};

std::atomic<std::uint64_t> g_worker_counter{0};

std::string stamp_plus(const util::Clock& clock, std::chrono::milliseconds delta) {
  return util::format_utc_millis(clock() + delta);
}

// Sleeps until the deadline or a stop; answers false when stopped.
class AbortableSleep {
 public:
  bool sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return aborted_; });
  }
  void abort() {
    {
      std::lock_guard lock(mutex_);
      aborted_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool aborted_ = false;
};

}  // namespace

unsigned job_worker_count(unsigned requested) noexcept {
  return std::clamp(requested, 1u, kMaxWorkersPerPool);
}

std::string make_worker_id() {
  std::string uuid = util::new_uuid_v4();
  return "w-" + std::to_string(::getpid()) + "-" + uuid.substr(0, 8) + "-" +
         std::to_string(g_worker_counter++);
}

std::chrono::seconds retry_delay_after_attempt(std::int64_t attempts) noexcept {
  static constexpr std::chrono::seconds kDelays[] = {5s, 30s, 120s};
  const std::int64_t index = std::clamp<std::int64_t>(attempts - 1, 0, 2);
  return kDelays[index];
}

RunnerPoolGuard::~RunnerPoolGuard() {
  if (auto system = system_.lock()) --system->runner_count;
}

// ---- Worker ----

JobWorker::JobWorker(std::weak_ptr<JobSystem> system, std::shared_ptr<const StopSignal> stop)
    : system_(std::move(system)), stop_(std::move(stop)), worker_id_(make_worker_id()) {}

JobWorker::Cycle JobWorker::run_cycle(std::uint64_t* ticket) {
  if (stop_ && stop_->is_set()) return Cycle::Ended;
  auto system = system_.lock();
  if (!system || system->pool().is_closed()) return Cycle::Ended;
  // Taken before the probe: a wake that comes after the probe still ends the idle wait.
  const std::uint64_t wake_ticket = system->wake().ticket();
  if (ticket != nullptr) *ticket = wake_ticket;

  std::optional<JobRow> claimed;
  try {
    db::DatabaseSiteScope scope;
    const auto now_time = system->clock()();
    const std::string now = util::format_utc_millis(now_time);
    const std::string lease_until = util::format_utc_millis(now_time + system->timings().lease);
    auto connection = system->pool().acquire();
    // The probe runs without the write lock, so idle workers never take it.
    if (!connection.query_optional<std::int64_t>(kProbeSql, now)) return Cycle::Idle;
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    auto rows = query_job_rows(connection, kClaimSql, worker_id_, lease_until, now, now);
    transaction.commit();
    if (rows.empty()) return Cycle::Idle;  // another worker or process was faster
    claimed = std::move(rows.front());
  } catch (const AppError& raw) {
    if (system->pool().is_closed()) return Cycle::Ended;
    const AppError error = db::map_database_error(raw, "job_runner::claim");
    runner_log()->warn("job worker could not claim; retrying class={}", app_error_kind(error));
    return Cycle::ClaimFailed;
  }
  run_claimed(*system, *claimed);
  return Cycle::RanJob;
}

void JobWorker::run_claimed(JobSystem& system, const JobRow& row) {
  const auto kind = job_kind_from_name(row.kind);
  const auto handler = kind ? system.handler_for_kind(*kind) : nullptr;
  if (!handler) {
    try {
      fail_job(system.pool(), row.id, worker_id_, std::string(kUnknownKind), system.clock());
    } catch (const AppError& error) {
      runner_log()->warn(
          "job state could not be recorded; the lease sweep will retry it job={} class={}", row.id,
          app_error_kind(error));
    }
    publish_job_state(system, row.id);
    return;
  }
  system.progress()->send(job_from_row_fields(row));

  AbortableSleep beat_sleep;
  const std::shared_ptr<db::Pool> pool = system.pool_ptr();
  const util::Clock clock = system.clock();
  const JobTimings timings = system.timings();
  std::thread heartbeat([&, pool, clock, timings, id = row.id, worker = worker_id_] {
    run_lease_heartbeat(id, worker, *pool, clock, timings,
                        [&](std::chrono::milliseconds beat) { return beat_sleep.sleep_for(beat); });
  });

  JobResult result = JobFailure{false, std::string(kCrashed)};
  {
    const JobContext context(row.id, system.shared_from_this());
    try {
      result = handler->run(context, row);
    } catch (const std::exception& crash) {
      runner_log()->warn("job handler stopped unexpectedly job={} kind={}", row.id, row.kind);
    } catch (...) {
      // The body's boundary: whatever it threw, the job is retried like any crash.
      runner_log()->warn("job handler stopped unexpectedly job={} kind={}", row.id, row.kind);
    }
  }
  beat_sleep.abort();
  heartbeat.join();
  system.forget_progress_throttle(row.id);

  const JobOutcome* outcome = std::get_if<JobOutcome>(&result);
  const JobFailure* failure = std::get_if<JobFailure>(&result);
  try {
    db::with_database_site("job_runner::record", [&] {
      auto connection = system.pool().acquire();
      if (outcome != nullptr) {
        connection.execute(kDoneSql, outcome->result_document_id, outcome->outcome,
                           system.now_text(), row.id, worker_id_);
      } else if (!failure->permanent && row.attempts < row.max_attempts) {
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
            retry_delay_after_attempt(row.attempts));
        connection.execute(kRetrySql, failure->reason, stamp_plus(system.clock(), delay), row.id,
                           worker_id_);
      } else {
        connection.execute(
            "UPDATE jobs SET state = 'failed', last_error = ?, finished_at = ?, lease_until = NULL "
            "WHERE id = ? AND "
            "worker_id = ? AND state = 'running'",
            failure->reason, system.now_text(), row.id, worker_id_);
      }
    });
    if (outcome != nullptr) {
      runner_log()->debug("job done job={} kind={}", row.id, row.kind);
    } else {
      runner_log()->info("job did not complete job={} kind={} attempts={} reason={}", row.id,
                         row.kind, row.attempts, failure->reason);
    }
  } catch (const AppError& error) {
    runner_log()->warn(
        "job state could not be recorded; the lease sweep will retry it job={} class={}", row.id,
        app_error_kind(error));
  }
  publish_job_state(system, row.id);
  if (failure != nullptr && !failure->permanent) system.wake().notify_all();
}

void JobWorker::run(std::shared_ptr<const StopSignal> boot_done,
                    std::shared_ptr<RunnerPoolGuard> guard) {
  if (boot_done) {
    // The boot task releases the workers once its recovery ran; a stop ends the wait quietly.
    while (!boot_done->wait_for(100ms)) {
      if ((stop_ && stop_->is_set()) || system_.expired()) return;
    }
  }
  for (;;) {
    std::uint64_t ticket = 0;
    const Cycle cycle = run_cycle(&ticket);
    if (cycle == Cycle::Ended) return;
    if (cycle == Cycle::RanJob) continue;
    std::shared_ptr<WakeSignal> wake;
    std::chrono::milliseconds idle{};
    {
      auto system = system_.lock();
      if (!system) return;
      wake = system->wake_ptr();
      idle = system->timings().idle_wait;
    }
    // No strong reference to the system across the wait: a discarded system is not kept
    // alive by its idle workers.
    wake->wait_until(ticket, std::chrono::steady_clock::now() + idle,
                     [&] { return stop_ && stop_->is_set(); });
  }
  (void)guard;
}

// ---- Heartbeat ----

void run_lease_heartbeat(const std::string& job_id, const std::string& worker_id, db::Pool& pool,
                         const util::Clock& clock, const JobTimings& timings,
                         const std::function<bool(std::chrono::milliseconds)>& sleep) {
  bool warned = false;
  while (sleep(timings.beat)) {
    try {
      db::DatabaseSiteScope scope;
      const auto now = clock();
      auto connection = pool.acquire();
      const std::int64_t changed =
          connection.execute(kRenewSql, util::format_utc_millis(now + timings.lease), job_id,
                             worker_id, util::format_utc_millis(now));
      if (changed != 1) {
        runner_log()->warn("job lease lost or ended; the job may be run again job={}", job_id);
        return;
      }
    } catch (const AppError& raw) {
      const AppError error = db::map_database_error(raw, "job_runner::lease_heartbeat");
      if (!warned) {
        warned = true;
        runner_log()->warn(
            "job lease could not be renewed; retrying at the next beat job={} class={}", job_id,
            app_error_kind(error));
      }
    }
  }
}

// ---- Boot task ----

std::int64_t fail_jobs_interrupted_in_last_attempt(db::Pool& pool, const util::Clock& clock) {
  return db::with_database_site("job_runner::boot_recovery", [&] {
    const std::string now = util::format_utc_millis(clock());
    auto connection = pool.acquire();
    const std::int64_t failed = connection.execute(kBootFailSql, kInterruptedLastAttempt, now, now);
    if (failed > 0) {
      repository_log()->warn(
          "jobs interrupted during their last attempt were failed, not requeued failed={}", failed);
    }
    return failed;
  });
}

PurgeResult purge_finished_jobs(JobSystem& system, const StopSignal& stop) {
  PurgeResult result;
  const auto now = system.clock()();
  const std::string cutoff7 = util::format_utc_millis(now - kRetention7);
  const std::string cutoff30 = util::format_utc_millis(now - kRetention30);
  const std::int64_t batch = std::clamp<std::int64_t>(system.timings().purge_batch, 1, 1000);
  const auto start = system.monotonic_now();
  const std::string select_sql =
      "SELECT rowid FROM jobs WHERE " + std::string(kPurgeCondition) + " LIMIT ?";
  const std::string delete_sql =
      "DELETE FROM jobs NOT INDEXED WHERE rowid IN (SELECT value FROM json_each(?)) AND (" +
      std::string(kPurgeCondition) + ")";
  try {
    db::with_database_site("job_runner::purge", [&] {
      for (;;) {
        if (stop.is_set()) return;
        std::vector<std::int64_t> rowids;
        std::string ids_json = "[";
        {
          auto connection = system.pool().acquire();
          auto statement = connection.prepare(select_sql);
          statement.bind_all(cutoff7, cutoff7, cutoff30, cutoff30, batch);
          while (statement.step()) rowids.push_back(statement.column<std::int64_t>(0));
          if (rowids.empty()) {
            result.drained = true;
            return;
          }
          for (std::size_t i = 0; i < rowids.size(); ++i) {
            if (i > 0) ids_json += ',';
            ids_json += std::to_string(rowids[i]);
          }
          ids_json += ']';
          // The condition is tested again: a row revived since the select stays.
          result.removed += static_cast<std::uint64_t>(
              connection.execute(delete_sql, ids_json, cutoff7, cutoff7, cutoff30, cutoff30));
        }
        if (static_cast<std::int64_t>(rowids.size()) < batch) {
          result.drained = true;
          return;
        }
        if (system.monotonic_now() - start >= system.timings().purge_budget) return;
        if (stop.wait_for(system.timings().purge_pause)) return;
      }
    });
  } catch (const AppError& error) {
    result.error = error;
  }
  return result;
}

BootTask::BootTask(std::weak_ptr<JobSystem> system, std::shared_ptr<const StopSignal> stop)
    : system_(std::move(system)), stop_(std::move(stop)) {}

void BootTask::recover() {
  if (auto system = system_.lock()) {
    std::optional<AppError> failure;
    try {
      fail_jobs_interrupted_in_last_attempt(system->pool(), system->clock());
      // Only leases that ran out: another process (the MCP server) may be running a job
      // right now and still renewing its lease.
      const std::int64_t requeued = requeue_expired_leases(system->pool(), system->now_text());
      if (requeued > 0)
        runner_log()->info("jobs interrupted by the last shutdown were requeued requeued={}",
                           requeued);
    } catch (const AppError& error) {
      failure = error;
    }
    if (failure) runner_log()->warn("job boot recovery failed class={}", app_error_kind(*failure));
    system->wake().notify_all();
    started_ = system->monotonic_now();
  } else {
    started_ = std::chrono::steady_clock::now();
  }
  reconciliation_queued_ = false;
  last_drained_purge_.reset();
}

std::chrono::milliseconds BootTask::next_wait() const {
  auto system = system_.lock();
  if (!system) return JobTimings{}.boot_tick;
  const JobTimings& timings = system->timings();
  if (reconciliation_queued_) return timings.boot_tick;
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(system->monotonic_now() - started_);
  return since >= timings.reconcile_delay ? std::chrono::milliseconds(0)
                                          : timings.reconcile_delay - since;
}

bool BootTask::tick() {
  if (stop_ && stop_->is_set()) return false;
  auto system = system_.lock();
  if (!system || system->pool().is_closed()) return false;
  const JobTimings& timings = system->timings();

  try {
    const std::int64_t requeued = requeue_expired_leases(system->pool(), system->now_text());
    if (requeued > 0) {
      runner_log()->info("jobs whose worker stopped were requeued requeued={}", requeued);
      system->wake().notify_all();
    }
  } catch (const AppError& error) {
    runner_log()->warn("job lease sweep failed class={}", app_error_kind(error));
  }

  if (!reconciliation_queued_ && system->monotonic_now() - started_ >= timings.reconcile_delay) {
    reconciliation_queued_ = true;
    NewJob reconcile;
    reconcile.kind = JobKind::ReconcileOrphans;
    reconcile.payload = "{}";
    reconcile.max_attempts = 1;
    reconcile.idempotency_key = std::string(kReconcileKey);
    reconcile.revive = RevivePolicy::IfFinished;
    try {
      enqueue_job(*system, reconcile);
    } catch (const AppError& error) {
      runner_log()->warn("the orphan reconciliation could not be queued class={}",
                         app_error_kind(error));
    }
  }

  if (!last_drained_purge_ ||
      system->monotonic_now() - *last_drained_purge_ >= timings.purge_interval) {
    static const StopSignal never;
    const PurgeResult purge = purge_finished_jobs(*system, stop_ ? *stop_ : never);
    if (purge.removed > 0) {
      runner_log()->info("old finished jobs removed removed={} drained={}", purge.removed,
                         purge.drained);
    }
    if (purge.error)
      runner_log()->warn("old finished job purge failed class={}", app_error_kind(*purge.error));
    if (purge.drained) last_drained_purge_ = system->monotonic_now();
  }
  return true;
}

void BootTask::run(std::shared_ptr<StopSignal> boot_done, std::shared_ptr<RunnerPoolGuard> guard) {
  recover();
  boot_done->set();
  for (;;) {
    if (stop_->is_set()) break;
    if (stop_->wait_for(next_wait())) break;
    if (!tick()) break;
  }
  (void)guard;
}

// ---- Pools ----

JobRunnerHandle::~JobRunnerHandle() {
  for (auto& task : tasks_) {
    if (task.joinable()) task.detach();
  }
}

void JobRunnerHandle::stop() {
  if (stop_) stop_->set();
}

void JobRunnerHandle::join() {
  stop();
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

namespace {

JobRunnerHandle start_pool(const std::shared_ptr<JobSystem>& system, unsigned requested_workers,
                           bool with_boot_recovery, const std::shared_ptr<StopSignal>& shutdown) {
  auto stop = std::make_shared<StopSignal>();
  auto boot_done = std::make_shared<StopSignal>();
  if (!with_boot_recovery) boot_done->set();
  const unsigned workers = job_worker_count(requested_workers);

  // A stop must also end the idle waits, which sleep on the system's wake signal.
  std::weak_ptr<JobSystem> weak = system;
  stop->add_listener([weak] {
    if (auto s = weak.lock()) s->wake().notify_all();
  });
  if (shutdown) shutdown->add_listener([stop] { stop->set(); });

  ++system->runner_count;
  auto guard = std::make_shared<RunnerPoolGuard>(weak);
  std::vector<std::thread> tasks;
  if (with_boot_recovery) {
    tasks.emplace_back(
        [weak, stop, boot_done, guard] { BootTask(weak, stop).run(boot_done, guard); });
  }
  for (unsigned i = 0; i < workers; ++i) {
    std::shared_ptr<const StopSignal> boot = with_boot_recovery ? boot_done : nullptr;
    tasks.emplace_back([weak, stop, boot, guard] { JobWorker(weak, stop).run(boot, guard); });
  }
  runner_log()->info("job workers started workers={} boot={}", workers, with_boot_recovery);
  return JobRunnerHandle(std::move(stop), std::move(tasks), workers);
}

}  // namespace

JobRunnerHandle run_job_runner(const std::shared_ptr<JobSystem>& system, unsigned requested_workers,
                               bool with_boot_recovery,
                               const std::shared_ptr<StopSignal>& shutdown) {
  return start_pool(system, requested_workers, with_boot_recovery, shutdown);
}

bool start_job_runner(const std::shared_ptr<JobSystem>& system, unsigned requested_workers,
                      const std::shared_ptr<StopSignal>& shutdown) {
  if (system->runner_count.load() != 0) return false;
  bool expected = false;
  if (!system->runner_starting.compare_exchange_strong(expected, true)) return false;
  JobRunnerHandle handle = start_pool(system, requested_workers, false, shutdown);
  std::weak_ptr<JobSystem> weak = system;
  std::shared_ptr<StopSignal> stop = handle.stop_signal();
  // The watchdog: ends the pool when the system or its database goes away, and sweeps
  // expired leases, which no boot task does for an on-demand pool.
  std::thread([weak, stop] {
    auto last_sweep = std::chrono::steady_clock::now();
    for (;;) {
      std::chrono::milliseconds interval;
      {
        auto system = weak.lock();
        if (!system || system->pool().is_closed()) break;
        interval = system->timings().watchdog;
        if (std::chrono::steady_clock::now() - last_sweep >= system->timings().boot_tick) {
          last_sweep = std::chrono::steady_clock::now();
          try {
            const std::int64_t requeued =
                requeue_expired_leases(system->pool(), system->now_text());
            if (requeued > 0) {
              runner_log()->info("jobs whose worker stopped were requeued requeued={}", requeued);
              system->wake().notify_all();
            }
          } catch (const AppError& error) {
            runner_log()->warn("job lease sweep failed class={}", app_error_kind(error));
          }
        }
      }
      if (stop->wait_for(interval)) return;
    }
    stop->set();
  }).detach();
  return true;  // the handle's destructor detaches the pool's tasks
}

}  // namespace keldrin::jobs
