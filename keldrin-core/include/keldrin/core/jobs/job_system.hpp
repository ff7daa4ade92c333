#pragma once
// The job system: the one object through which jobs are queued, run, reported and waited
// for. It holds the database pool, the progress channel (source of the "job-progress"
// events), the wake signal of idle workers, the handlers of the job kinds and the progress
// throttle. The local service builds one and shares it with the runner's pools.
//
// Thread safety: every member function is safe from any thread. The handler registry sits
// behind a reader-writer lock, the progress throttle behind a mutex; neither lock is held
// across a statement or a handler run.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/jobs/job_records.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/jobs/signals.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::jobs {

class JobSystem;

// ---- The contract between the runner and the body of each job kind ----

struct JobOutcome {
  std::optional<std::string> result_document_id;
  std::optional<std::string> outcome;  // "created", "deduplicated" or none
};

struct JobFailure {
  bool permanent = false;
  // Stored in last_error: a fixed short sentence, never a name, a file name or a path.
  std::string reason;
};

using JobResult = std::variant<JobOutcome, JobFailure>;

// Database, I/O and conflict failures may pass on a later attempt; every other kind will
// not. The reason is the caller's fixed sentence, never the error's own message.
JobFailure job_failure_from_error(const AppError& error, std::string reason);

class JobContext {
 public:
  JobContext(std::string job_id, std::shared_ptr<JobSystem> system)
      : job_id_(std::move(job_id)), system_(std::move(system)) {}
  const std::string& job_id() const noexcept { return job_id_; }
  JobSystem& system() const noexcept { return *system_; }
  const std::shared_ptr<JobSystem>& system_ptr() const noexcept { return system_; }

  // Writes done and total (an absent total keeps the stored one) and publishes the job, at
  // most once a second per job; reports in between are dropped. Never fails.
  void report_job_progress(std::int64_t done, std::optional<std::int64_t> total) const;

 private:
  std::string job_id_;
  std::shared_ptr<JobSystem> system_;
};

// The body of one job kind. Holds no state of its own; run() may be called from several
// worker threads at once and must be safe to run again for a job that already ran once.
// An exception that leaves run() counts as a crash: a transient failure.
class JobHandler {
 public:
  virtual ~JobHandler() = default;
  virtual JobResult run(const JobContext& context, const JobRow& job) = 0;
};

// ---- Timings ----

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The runner's constants. Lease and beat together decide how long a stalled worker keeps a
// job: three failed beats in a row still leave the lease alive at the fourth.
struct JobTimings {
  std::chrono::milliseconds lease{120'000};
  std::chrono::milliseconds beat{30'000};
  std::chrono::milliseconds idle_wait{2'000};
  std::chrono::milliseconds watchdog{5'000};
  std::chrono::milliseconds boot_tick{60'000};
  std::chrono::milliseconds reconcile_delay{60'000};
  std::chrono::milliseconds purge_interval{3'600'000};
  std::chrono::milliseconds purge_pause{100};
  std::chrono::milliseconds purge_budget{15'000};
  std::int64_t purge_batch = 200;
  std::chrono::milliseconds progress_interval{1'000};
  std::chrono::milliseconds wait_tick{1'000};
  // A wait for jobs without a time-out of its own still ends after this, answering the
  // states it found, so no caller hangs on a job whose worker died with no pool left to
  // sweep its lease.
  std::chrono::milliseconds longest_wait{3'600'000};
};

// Holds the keyed lock of one record (a document id) until the returned guard goes away.
// The local service passes its keyed lock table, so that a job and a service operation on
// one document run one after another.
using KeyedLock = std::function<std::shared_ptr<void>(std::string_view key)>;

// The body of the thumbnail backfill pass, attached by the local service at start-up.
class BackfillService {
 public:
  virtual ~BackfillService() = default;
  virtual void backfill_thumbnails() = 0;
};

struct JobSystemOptions {
  // The data folder: base of every staging and stored-file path.
  std::filesystem::path data_dir;
  util::Clock clock = util::system_clock();
  MonotonicClock monotonic;  // empty: std::chrono::steady_clock
  JobTimings timings;
  // Empty: a table of 256 stripes of this system's own.
  KeyedLock lock_key;
  // The vault's file keys, from whoever opened the vault; null for a vault without file
  // keys. Everything a job stores (originals, thumbnails, previews) is sealed with them and
  // read back through them, like every other stored file of the vault.
  std::shared_ptr<const storage::FileKeySet> file_keys;
};

class JobSystem : public std::enable_shared_from_this<JobSystem> {
 public:
  static std::shared_ptr<JobSystem> create(std::shared_ptr<db::Pool> pool,
                                           JobSystemOptions options = {});
  ~JobSystem();
  JobSystem(const JobSystem&) = delete;
  JobSystem& operator=(const JobSystem&) = delete;

  db::Pool& pool() const noexcept { return *pool_; }
  const std::shared_ptr<db::Pool>& pool_ptr() const noexcept { return pool_; }
  const util::Clock& clock() const noexcept { return options_.clock; }
  const std::filesystem::path& data_dir() const noexcept { return options_.data_dir; }
  std::string now_text() const;
  std::chrono::steady_clock::time_point monotonic_now() const;
  const JobTimings& timings() const noexcept { return options_.timings; }
  // Null: the vault stores files in the clear.
  const storage::FileKeySet* file_keys() const noexcept { return options_.file_keys.get(); }

  const std::shared_ptr<ProgressChannel>& progress() const noexcept { return progress_; }
  ProgressChannel::Receiver subscribe_progress() const {
    return ProgressChannel::subscribe(progress_);
  }
  WakeSignal& wake() noexcept { return *wake_; }
  // For waits that must not keep the system alive.
  const std::shared_ptr<WakeSignal>& wake_ptr() const noexcept { return wake_; }

  void register_handler(JobKind kind, std::shared_ptr<JobHandler> handler);
  std::shared_ptr<JobHandler> handler_for_kind(JobKind kind) const;

  // The progress throttle: true when a report of this job may be written now (and notes
  // the instant); false within the interval of the last accepted one.
  bool admit_progress_report(const std::string& job_id);
  void forget_progress_throttle(const std::string& job_id);
  std::size_t progress_throttle_size() const;

  std::shared_ptr<void> lock_key(std::string_view key) const;

  void attach_backfill_service(std::weak_ptr<BackfillService> service);
  std::shared_ptr<BackfillService> backfill_service() const;

  // Pools of this system with at least one live task.
  std::atomic<int> runner_count{0};
  // Set by the first on-demand start; never cleared.
  std::atomic<bool> runner_starting{false};

 private:
  JobSystem(std::shared_ptr<db::Pool> pool, JobSystemOptions options);

  std::shared_ptr<db::Pool> pool_;
  JobSystemOptions options_;
  std::shared_ptr<ProgressChannel> progress_;
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
  mutable std::shared_mutex handlers_mutex_;
  std::map<JobKind, std::shared_ptr<JobHandler>> handlers_;
  std::shared_ptr<std::array<std::mutex, 256>> own_locks_ =
      std::make_shared<std::array<std::mutex, 256>>();
  mutable std::shared_mutex backfill_mutex_;
  std::weak_ptr<BackfillService> backfill_;
  mutable std::mutex throttle_mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> progress_throttle_;
};

struct EnqueuedJob {
  records::Job job;
  bool fresh = false;
};

// create_job under a new id; a fresh job is published and wakes idle workers. Throws the
// failures of create_job.
EnqueuedJob enqueue_job(JobSystem& system, const NewJob& job);

// Re-reads the job and publishes it; a missing row or a failure is ignored.
void publish_job_state(JobSystem& system, const std::string& job_id) noexcept;

// One record per requested id, in request order, once every one is done, failed or
// cancelled (an id without a row counts as cancelled), or once the time-out (or, without
// one, the system's longest wait) has passed. Reads at most 500 ids per statement. Throws
// DatabaseError when a read fails.
std::vector<records::Job> wait_for_jobs(std::optional<std::chrono::milliseconds> timeout,
                                        JobSystem& system, std::span<const std::string> job_ids);

}  // namespace keldrin::jobs
