#include "keldrin/core/jobs/job_runner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "manual_clock.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

using namespace std::chrono_literals;

class ScriptedHandler : public JobHandler {
 public:
  using Body = std::function<JobResult(const JobContext&, const JobRow&)>;
  explicit ScriptedHandler(Body body) : body_(std::move(body)) {}
  JobResult run(const JobContext& context, const JobRow& job) override {
    return body_(context, job);
  }

 private:
  Body body_;
};

class JobRunner : public ::testing::Test {
 protected:
  testing::TempVault vault;
  testing::ManualClock clock;
  testing::ManualMonotonic monotonic;
  std::shared_ptr<JobSystem> system = make_system();

  std::shared_ptr<JobSystem> make_system(JobTimings timings = {}) {
    JobSystemOptions options;
    options.clock = clock.clock();
    options.monotonic = monotonic.clock();
    options.timings = timings;
    return JobSystem::create(vault.pool(), options);
  }
  void handle(JobKind kind, ScriptedHandler::Body body) {
    system->register_handler(kind, std::make_shared<ScriptedHandler>(std::move(body)));
  }
  std::string queue(JobKind kind = JobKind::GenerateThumbnail, std::int64_t max_attempts = 5,
                    std::optional<std::int64_t> total = std::nullopt) {
    NewJob job;
    job.kind = kind;
    job.max_attempts = max_attempts;
    job.progress_total = total;
    return enqueue_job(*system, job).job.id;
  }
  JobRow row(const std::string& id) { return read_job_by_id(system->pool(), id).value(); }
  void execute(std::string_view sql) { vault.pool()->acquire().execute_batch(sql); }
  std::string at(std::chrono::milliseconds delta) {
    return util::format_utc_millis(clock.now() + delta);
  }
};

TEST_F(JobRunner, TransientFailuresBackOffThenFailAtTheLastAttempt) {
  handle(JobKind::GenerateThumbnail, [](const JobContext&, const JobRow&) {
    return JobFailure{false, "busy"};
  });
  const std::string id = queue();
  JobWorker worker(system, nullptr);
  const std::string first_claim = clock.text();
  const std::chrono::seconds expected[] = {5s, 30s, 120s, 120s};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
    const JobRow queued = row(id);
    EXPECT_EQ(queued.state, "queued");
    EXPECT_EQ(queued.attempts, attempt);
    EXPECT_EQ(queued.run_after, at(expected[attempt - 1]));
    EXPECT_EQ(queued.last_error, "busy");
    EXPECT_EQ(queued.started_at, first_claim);
    EXPECT_FALSE(queued.worker_id || queued.lease_until);
    // Not due a millisecond early; due at its time.
    clock.advance(expected[attempt - 1] - 1ms);
    EXPECT_EQ(worker.run_cycle(), JobWorker::Cycle::Idle);
    clock.advance(1ms);
  }
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  const JobRow failed = row(id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.attempts, 5);
  EXPECT_EQ(failed.last_error, "busy");
  EXPECT_EQ(failed.finished_at, clock.text());
}

TEST_F(JobRunner, JobsThatCannotSucceedFailAfterOneClaim) {
  handle(JobKind::GenerateThumbnail, [](const JobContext&, const JobRow&) {
    return JobFailure{true, "bad input"};
  });
  struct Case {
    JobKind kind;
    std::string reason;
  };
  const Case cases[] = {{JobKind::GenerateThumbnail, "bad input"},
                        {JobKind::GeneratePreview, "unknown job kind"},
                        {JobKind::VerifyBackup, "unknown job kind"}};
  testing::LogCapture log({"keldrin_core::jobs::runner"});
  JobWorker worker(system, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string id = queue(c.kind, 5);
    ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
    const JobRow r = row(id);
    EXPECT_EQ(r.state, "failed");
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.last_error, c.reason);
  }
  EXPECT_EQ(log.matching("job did not complete").size(), 1u);
}

TEST_F(JobRunner, ACrashIsRetriedLikeATransientFailure) {
  handle(JobKind::GenerateThumbnail,
         [](const JobContext&, const JobRow&) -> JobResult { throw std::runtime_error("boom"); });
  const std::string id = queue();
  JobWorker worker(system, nullptr);
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  EXPECT_EQ(row(id).state, "queued");
  EXPECT_EQ(row(id).last_error, "the task stopped unexpectedly");
}

TEST_F(JobRunner, DoneRecordsTheOutcomeAndCompletesTheCount) {
  const std::string patient = util::new_uuid_v4();
  const std::string document = util::new_uuid_v4();
  auto c = vault.pool()->acquire();
  c.execute(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
      "'1980-01-01')",
      patient);
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) VALUES (?, ?, 'a.jpg', 's', 'image', "
      "'image/jpeg', 1, "
      "'2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01')",
      document, patient);
  handle(JobKind::ImportFile, [&](const JobContext&, const JobRow&) {
    return JobOutcome{document, std::string("created")};
  });
  const std::string with_total = queue(JobKind::ImportFile, 5, 3);
  const std::string without_total = queue(JobKind::ImportFile, 5);
  c.execute("UPDATE jobs SET progress_done = 2");
  JobWorker worker(system, nullptr);
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  const JobRow a = row(with_total);
  EXPECT_EQ(a.state, "done");
  EXPECT_EQ(a.progress_done, 3);
  EXPECT_EQ(a.result_document_id, document);
  EXPECT_EQ(a.outcome, "created");
  EXPECT_FALSE(a.lease_until);
  EXPECT_EQ(row(without_total).progress_done, 2);
}

TEST_F(JobRunner, ClaimsTheOldestDueJobByCreationThenRowid) {
  std::vector<std::string> ran;
  handle(JobKind::GenerateThumbnail, [&](const JobContext&, const JobRow& job) {
    ran.push_back(job.id);
    return JobOutcome{};
  });
  const std::string first = queue();
  const std::string second = queue();  // same created_at: the manual clock did not move
  const std::string later = queue();
  execute("UPDATE jobs SET run_after = '2999-01-01T00:00:00.000Z' WHERE id = '" + later + "'");
  JobWorker worker(system, nullptr);
  EXPECT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  EXPECT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  EXPECT_EQ(worker.run_cycle(), JobWorker::Cycle::Idle);
  EXPECT_EQ(ran, (std::vector<std::string>{first, second}));
  EXPECT_EQ(row(later).state, "queued");
}

TEST_F(JobRunner, AWorkerThatLostItsJobLeavesTheNewOwnersRowAlone) {
  std::string id;
  handle(JobKind::GenerateThumbnail, [&](const JobContext&, const JobRow&) {
    // Meanwhile the lease ran out and another worker claimed the job.
    execute("UPDATE jobs SET worker_id = 'w-other', attempts = 2 WHERE id = '" + id + "'");
    return JobOutcome{};
  });
  id = queue();
  JobWorker worker(system, nullptr);
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  const JobRow r = row(id);
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.worker_id, "w-other");
}

TEST_F(JobRunner, WorkerCountsAreHeldBetweenOneAndThirtyTwo) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 1},   {1, 1},   {2, 2},
                                                 {32, 32}, {33, 32}, {1000, 32}};
  for (auto [requested, expected] : cases)
    EXPECT_EQ(job_worker_count(requested), expected) << requested;
}

TEST_F(JobRunner, WorkerIdsCarryTheProcessAndACounter) {
  const std::string a = make_worker_id();
  const std::string b = make_worker_id();
  const std::string prefix = "w-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(a.rfind(prefix, 0), 0u);
  EXPECT_EQ(a.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::stoull(b.substr(b.rfind('-') + 1)), std::stoull(a.substr(a.rfind('-') + 1)) + 1);
}

TEST_F(JobRunner, APoolDrainsTheQueueAndStopsOnTheShutdownSignal) {
  std::atomic<int> runs{0};
  handle(JobKind::GenerateThumbnail, [&](const JobContext&, const JobRow&) {
    ++runs;
    return JobOutcome{};
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(queue());
  auto shutdown = std::make_shared<StopSignal>();
  JobRunnerHandle pool = run_job_runner(system, 0, false, shutdown);
  EXPECT_EQ(pool.worker_count(), 1u);
  EXPECT_EQ(system->runner_count.load(), 1);
  const auto jobs = wait_for_jobs(30s, *system, ids);
  for (const auto& job : jobs) EXPECT_EQ(job.state, "done");
  EXPECT_EQ(runs.load(), 6);
  shutdown->set();
  pool.join();
  EXPECT_EQ(system->runner_count.load(), 0);
}

TEST_F(JobRunner, OnDemandPoolsStartOncePerSystem) {
  handle(JobKind::GenerateThumbnail, [](const JobContext&, const JobRow&) { return JobOutcome{}; });
  auto shutdown = std::make_shared<StopSignal>();
  const std::string id = queue();
  ASSERT_TRUE(start_job_runner(system, 2, shutdown));
  EXPECT_FALSE(start_job_runner(system, 2, shutdown));
  EXPECT_EQ(wait_for_jobs(30s, *system, std::vector<std::string>{id}).front().state, "done");
  shutdown->set();
  // Ending is observed through the pool count, which the last task lowers.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (system->runner_count.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    system->wake().wait_until(system->wake().ticket(), std::chrono::steady_clock::now() + 50ms, {});
  }
  EXPECT_EQ(system->runner_count.load(), 0);
  EXPECT_FALSE(start_job_runner(system, 2, shutdown));
}

TEST_F(JobRunner, AnOnDemandPoolTakesUpAJobWhoseWorkerDied) {
  JobTimings timings;
  timings.watchdog = 20ms;
  timings.boot_tick = 20ms;
  auto fast = JobSystem::create(vault.pool(),
                                JobSystemOptions{{}, util::system_clock(), {}, timings, {}, {}});
  fast->register_handler(JobKind::GenerateThumbnail,
                         std::make_shared<ScriptedHandler>(
                             [](const JobContext&, const JobRow&) { return JobOutcome{}; }));
  NewJob job;
  job.kind = JobKind::GenerateThumbnail;
  const std::string id = enqueue_job(*fast, job).job.id;
  // Claimed by a worker of another process that died: running, its lease long gone.
  execute(
      "UPDATE jobs SET state = 'running', attempts = 1, worker_id = 'w-dead', lease_until = "
      "'2000-01-01T00:00:00.000Z' WHERE id = '" +
      id + "'");
  auto shutdown = std::make_shared<StopSignal>();
  ASSERT_TRUE(start_job_runner(fast, 1, shutdown));
  const auto answer = wait_for_jobs(30s, *fast, std::vector<std::string>{id});
  EXPECT_EQ(answer.front().state, "done");
  EXPECT_EQ(answer.front().attempts, 2);
  shutdown->set();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fast->runner_count.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    fast->wake().wait_until(fast->wake().ticket(), std::chrono::steady_clock::now() + 20ms, {});
  }
}

TEST_F(JobRunner, AWaitWithoutATimeOutStillEnds) {
  JobTimings timings;
  timings.longest_wait = 50ms;
  auto bounded = make_system(timings);
  NewJob job;
  job.kind = JobKind::GenerateThumbnail;
  const std::string id = enqueue_job(*bounded, job).job.id;
  // No pool runs: without the bound this wait would never return.
  const auto answer = wait_for_jobs(std::nullopt, *bounded, std::vector<std::string>{id});
  EXPECT_EQ(answer.front().state, "queued");
}

// ---- Lease heartbeat ----

TEST_F(JobRunner, AHeartbeatRenewsEveryBeatWhileTheHandlerRuns) {
  const std::string id = queue();
  execute("UPDATE jobs SET state = 'running', worker_id = 'w-1', lease_until = '" + at(120s) +
          "' WHERE id = '" + id + "'");
  const auto claimed = clock.now();
  const auto handler_end = claimed + 95s;
  int calls = 0;
  std::vector<std::string> leases;
  run_lease_heartbeat(id, "w-1", system->pool(), clock.clock(), system->timings(),
                      [&](std::chrono::milliseconds beat) {
                        if (calls++ > 0) leases.push_back(*row(id).lease_until);
                        if (clock.now() + beat > handler_end)
                          return false;  // the handler ended: the worker aborts the heartbeat
                        clock.advance(beat);
                        return true;
                      });
  // Renewals at 30, 60 and 90 s, each to 120 s after its beat.
  EXPECT_EQ(leases, (std::vector<std::string>{util::format_utc_millis(claimed + 150s),
                                              util::format_utc_millis(claimed + 180s),
                                              util::format_utc_millis(claimed + 210s)}));
}

TEST_F(JobRunner, AHeartbeatNeverRevivesAnExpiredLease) {
  const std::string id = queue();
  execute("UPDATE jobs SET state = 'running', worker_id = 'w-1', lease_until = '" + at(-1ms) +
          "' WHERE id = '" + id + "'");
  testing::LogCapture log({"keldrin_core::jobs::runner"});
  int beats = 0;
  run_lease_heartbeat(id, "w-1", system->pool(), clock.clock(), system->timings(),
                      [&](std::chrono::milliseconds) { return ++beats < 10; });
  EXPECT_EQ(beats, 1);
  EXPECT_EQ(row(id).lease_until, at(-1ms));
  EXPECT_EQ(log.matching("job lease lost or ended; the job may be run again").size(), 1u);
}

// ---- Progress and waits ----

TEST_F(JobRunner, ProgressReportsAreWrittenAtMostOnceASecond) {
  const std::string id = queue(JobKind::GenerateThumbnail, 5, 10);
  auto receiver = system->subscribe_progress();
  const JobContext context(id, system);
  context.report_job_progress(1, std::nullopt);
  monotonic.advance(200ms);
  context.report_job_progress(2, 20);
  monotonic.advance(300ms);
  context.report_job_progress(3, 30);
  EXPECT_EQ(row(id).progress_done, 1);
  EXPECT_EQ(row(id).progress_total, 10);
  monotonic.advance(500ms);
  context.report_job_progress(4, std::nullopt);
  EXPECT_EQ(row(id).progress_done, 4);
  EXPECT_EQ(row(id).progress_total, 10);
  monotonic.advance(1s);
  context.report_job_progress(5, 12);
  EXPECT_EQ(row(id).progress_total, 12);
  int published = 0;
  while (
      std::holds_alternative<records::Job>(receiver.recv_until(std::chrono::steady_clock::now())))
    ++published;
  EXPECT_EQ(published, 3);
  system->forget_progress_throttle(id);
  EXPECT_EQ(system->progress_throttle_size(), 0u);
}

TEST_F(JobRunner, WaitsAnswerAtOnceForFinishedOrMissingJobs) {
  EXPECT_TRUE(wait_for_jobs(std::nullopt, *system, {}).empty());
  const std::vector<std::string> missing = {"nope-1", "nope-2", "nope-1"};
  const auto answer = wait_for_jobs(std::nullopt, *system, missing);
  ASSERT_EQ(answer.size(), 3u);
  for (std::size_t i = 0; i < answer.size(); ++i) {
    EXPECT_EQ(answer[i].id, missing[i]);
    EXPECT_EQ(answer[i].state, "cancelled");
    EXPECT_EQ(answer[i].last_error, "the job no longer exists");
  }
  const std::string queued = queue();
  const auto timed_out = wait_for_jobs(0ms, *system, std::vector<std::string>{queued});
  EXPECT_EQ(timed_out.front().state, "queued");
}

TEST_F(JobRunner, AWaitSeesAChangeMadeDirectlyInTheTable) {
  const std::string done = queue();
  const std::string pending = queue();
  execute("UPDATE jobs SET state = 'done' WHERE id = '" + done + "'");
  std::thread finisher([&] {
    // No record is published for this change; the wait's tick finds it.
    auto c = vault.pool()->acquire();
    c.execute("UPDATE jobs SET state = 'failed' WHERE id = ?", pending);
  });
  const auto answer = wait_for_jobs(30s, *system, std::vector<std::string>{pending, done});
  finisher.join();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].id, pending);
  EXPECT_EQ(answer[0].state, "failed");
  EXPECT_EQ(answer[1].state, "done");
}

TEST_F(JobRunner, ALongWaitReadsFiveHundredIdsPerStatement) {
  auto options = vault.open_options();
  options.trace_statements = true;
  auto traced = db::open_database(options);
  auto traced_system =
      JobSystem::create(traced, JobSystemOptions{{}, clock.clock(), monotonic.clock(), {}, {}, {}});
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back("missing-" + std::to_string(i));
  testing::LogCapture log({"keldrin_core::db::trace"});
  const auto answer = wait_for_jobs(std::nullopt, *traced_system, ids);
  EXPECT_EQ(answer.size(), 1200u);
  const auto reads = log.matching("FROM jobs WHERE id IN (");
  ASSERT_EQ(reads.size(), 3u);
  const std::size_t marks[] = {500, 500, 200};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(reads[i].message.begin(), reads[i].message.end(), '?')),
        marks[i]);
  }
}

// ---- Boot recovery, lease sweep, reconciliation, purge ----

TEST_F(JobRunner, BootRecoveryTakesBackOnlyJobsWhoseLeaseRanOut) {
  struct Case {
    std::string id;
    int attempts;
    std::optional<std::string> lease;
    std::optional<std::string> last_error;
    std::string state_after;
    std::optional<std::string> error_after;
  };
  const Case cases[] = {
      {"last-attempt", 5, at(-1s), std::nullopt, "failed",
       "the task was interrupted during its last attempt"},
      {"early-attempt", 2, at(-1s), std::nullopt, "queued",
       "the worker stopped before finishing; retried"},
      {"no-lease", 2, std::nullopt, "earlier", "queued", "earlier"},
      // Another process still renews this lease: it is running right now.
      {"live-elsewhere", 5, at(60s), std::nullopt, "running", std::nullopt},
  };
  for (const Case& c : cases) {
    NewJob job;
    ASSERT_TRUE(create_job(system->pool(), c.id, job, clock.clock()).fresh);
    auto connection = vault.pool()->acquire();
    connection.execute(
        "UPDATE jobs SET state = 'running', attempts = ?, worker_id = 'w-x', lease_until = ?, "
        "last_error = ? WHERE "
        "id = ?",
        c.attempts, c.lease, c.last_error, c.id);
  }
  testing::LogCapture log({"keldrin_core::jobs::runner", "keldrin_core::jobs::repository"});
  BootTask boot(system, nullptr);
  boot.recover();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const JobRow r = row(c.id);
    EXPECT_EQ(r.state, c.state_after);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.last_error, c.error_after);
    if (c.state_after != "running") {
      EXPECT_FALSE(r.worker_id || r.lease_until);
    }
  }
  EXPECT_EQ(row("last-attempt").finished_at, clock.text());
  EXPECT_EQ(log.matching("failed, not requeued failed=1").size(), 1u);
  EXPECT_EQ(log.matching("were requeued requeued=2").size(), 1u);
}

TEST_F(JobRunner, TheLeaseSweepRequeuesAStoppedWorkersJobAtTheFirstTick) {
  handle(JobKind::GenerateThumbnail, [](const JobContext&, const JobRow&) { return JobOutcome{}; });
  BootTask boot(system, nullptr);
  boot.recover();
  const std::string id = queue();
  // A worker claimed it and stopped: no heartbeat moves the lease.
  execute("UPDATE jobs SET state = 'running', attempts = 1, worker_id = 'w-gone', lease_until = '" +
          at(120s) + "' WHERE id = '" + id + "'");
  EXPECT_EQ(boot.next_wait(), 60s);
  monotonic.advance(60s);
  clock.advance(60s);
  ASSERT_TRUE(boot.tick());
  EXPECT_EQ(row(id).state, "running");
  clock.advance(60s + 1ms);
  ASSERT_TRUE(boot.tick());
  const JobRow r = row(id);
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.last_error, "the worker stopped before finishing; retried");
}

TEST_F(JobRunner, TheReconciliationIsQueuedOncePerRunAfterAMinute) {
  auto reconciliation = [&] {
    return find_job_by_idempotency_key(system->pool(), "reconcile-orphans");
  };
  BootTask boot(system, nullptr);
  boot.recover();
  monotonic.advance(59s);
  ASSERT_TRUE(boot.tick());
  EXPECT_FALSE(reconciliation());
  monotonic.advance(1s);
  ASSERT_TRUE(boot.tick());
  ASSERT_TRUE(reconciliation());
  EXPECT_EQ(reconciliation()->max_attempts, 1);
  EXPECT_EQ(reconciliation()->kind, "reconcile_orphans");
  const std::string id = reconciliation()->id;
  execute("UPDATE jobs SET state = 'done'");
  monotonic.advance(60s);
  ASSERT_TRUE(boot.tick());
  EXPECT_EQ(reconciliation()->state, "done");  // not again in this run

  BootTask next_run(system, nullptr);
  next_run.recover();
  monotonic.advance(60s);
  ASSERT_TRUE(next_run.tick());
  EXPECT_EQ(reconciliation()->state, "queued");
  EXPECT_EQ(reconciliation()->id, id);
}

TEST_F(JobRunner, PurgeRemovesOnlyFinishedJobsPastTheirRetention) {
  struct Case {
    std::string id;
    std::string state;
    std::chrono::hours created_ago;
    std::optional<std::chrono::hours> finished_ago;
    bool removed;
  };
  constexpr std::chrono::hours day{24};
  const Case cases[] = {
      {"done-8-8", "done", 8 * day, 8 * day, true},
      {"done-8-6", "done", 8 * day, 6 * day, false},
      {"failed-10", "failed", 10 * day, 10 * day, false},
      {"failed-31", "failed", 31 * day, 31 * day, true},
      {"cancelled-8-none", "cancelled", 8 * day, std::nullopt, true},
      {"queued-90", "queued", 90 * day, std::nullopt, false},
      {"running-90", "running", 90 * day, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(create_job(system->pool(), c.id, NewJob{}, clock.clock()).fresh);
    auto connection = vault.pool()->acquire();
    connection.execute(
        "UPDATE jobs SET state = ?, created_at = ?, finished_at = ? WHERE id = ?", c.state,
        at(-c.created_ago),
        c.finished_ago ? std::optional<std::string>(at(-*c.finished_ago)) : std::nullopt, c.id);
  }
  const StopSignal stop;
  const PurgeResult result = purge_finished_jobs(*system, stop);
  EXPECT_TRUE(result.drained);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.removed, 3u);
  for (const Case& c : cases) EXPECT_EQ(!read_job_by_id(system->pool(), c.id), c.removed) << c.id;
}

TEST_F(JobRunner, PurgeWorksInBatchesAndRunsAgainOnlyAfterAnHour) {
  execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO jobs (id, kind, state, payload, created_at, finished_at) SELECT 'old-' || i, "
      "'generate_thumbnail', 'done', '{}', '2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z' "
      "FROM n");
  auto traced_options = vault.open_options();
  traced_options.trace_statements = true;
  auto traced =
      JobSystem::create(db::open_database(traced_options),
                        JobSystemOptions{{}, clock.clock(), monotonic.clock(), {}, {}, {}});
  testing::LogCapture log({"keldrin_core::jobs::runner", "keldrin_core::db::trace"});
  BootTask boot(traced, nullptr);
  boot.recover();
  monotonic.advance(60s);
  ASSERT_TRUE(boot.tick());
  EXPECT_EQ(log.matching("DELETE FROM jobs NOT INDEXED").size(), 3u);
  EXPECT_EQ(log.matching("old finished jobs removed removed=450 drained=true").size(), 1u);
  execute(
      "INSERT INTO jobs (id, kind, state, payload, created_at, finished_at) VALUES ('later', "
      "'generate_thumbnail', "
      "'done', '{}', '2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z')");
  monotonic.advance(3599s);
  ASSERT_TRUE(boot.tick());
  EXPECT_TRUE(read_job_by_id(system->pool(), "later"));
  monotonic.advance(1s);
  ASSERT_TRUE(boot.tick());
  EXPECT_FALSE(read_job_by_id(system->pool(), "later"));
}

TEST_F(JobRunner, APurgeOverItsBudgetStopsUndrainedAndContinuesNextTime) {
  JobTimings timings;
  timings.purge_budget = 0ms;
  auto budgeted = make_system(timings);
  execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO jobs (id, kind, state, payload, created_at, finished_at) SELECT 'old-' || i, "
      "'generate_thumbnail', 'done', '{}', '2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z' "
      "FROM n");
  const StopSignal stop;
  const PurgeResult first = purge_finished_jobs(*budgeted, stop);
  EXPECT_EQ(first.removed, 200u);
  EXPECT_FALSE(first.drained);
  const PurgeResult second = purge_finished_jobs(*budgeted, stop);
  EXPECT_EQ(second.removed, 50u);
  EXPECT_TRUE(second.drained);
}

TEST(JobFailures, OnlyDatabaseIoAndConflictErrorsAreTransient) {
  const std::pair<AppError, bool> cases[] = {
      {AppError::database("x"), false},      {AppError::io("x"), false},
      {AppError::conflict("x"), false},      {AppError::validation("x"), true},
      {AppError::not_found("x"), true},      {AppError::authorization("x"), true},
      {AppError::execution_blocked(), true},
  };
  for (const auto& [error, permanent] : cases) {
    const JobFailure failure = job_failure_from_error(error, "the database is busy");
    EXPECT_EQ(failure.permanent, permanent) << error.text();
    EXPECT_EQ(failure.reason, "the database is busy");
  }
  EXPECT_EQ(retry_delay_after_attempt(0), 5s);
  EXPECT_EQ(retry_delay_after_attempt(1), 5s);
  EXPECT_EQ(retry_delay_after_attempt(2), 30s);
  EXPECT_EQ(retry_delay_after_attempt(3), 120s);
  EXPECT_EQ(retry_delay_after_attempt(9), 120s);
}

}  // namespace
}  // namespace keldrin::jobs
