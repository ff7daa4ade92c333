#include "keldrin/core/jobs/job_system.hpp"

#include <thread>
#include <unordered_set>

#include "jobs/job_sql.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/reconcile.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::jobs {
namespace {

constexpr std::string_view kProgressSql =
    "UPDATE jobs SET progress_done = ?, progress_total = COALESCE(?, progress_total) WHERE id = ?";

}  // namespace

JobFailure job_failure_from_error(const AppError& error, std::string reason) {
  const ErrorKind kind = error.kind();
  const bool transient =
      kind == ErrorKind::DatabaseError || kind == ErrorKind::IoError || kind == ErrorKind::Conflict;
  return JobFailure{!transient, std::move(reason)};
}

std::shared_ptr<JobSystem> JobSystem::create(std::shared_ptr<db::Pool> pool,
                                             JobSystemOptions options) {
  auto system = std::shared_ptr<JobSystem>(new JobSystem(std::move(pool), std::move(options)));
  // The import-file and thumbnail bodies are registered by the modules that own them.
  system->register_handler(JobKind::ReconcileOrphans, std::make_shared<ReconcileOrphansHandler>());
  return system;
}

JobSystem::JobSystem(std::shared_ptr<db::Pool> pool, JobSystemOptions options)
    : pool_(std::move(pool)),
      options_(std::move(options)),
      progress_(std::make_shared<ProgressChannel>()) {
  if (!options_.clock) options_.clock = util::system_clock();
}

JobSystem::~JobSystem() { progress_->close(); }

std::string JobSystem::now_text() const { return util::format_utc_millis(options_.clock()); }

std::chrono::steady_clock::time_point JobSystem::monotonic_now() const {
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

void JobSystem::register_handler(JobKind kind, std::shared_ptr<JobHandler> handler) {
  std::unique_lock lock(handlers_mutex_);
  handlers_[kind] = std::move(handler);
}

std::shared_ptr<JobHandler> JobSystem::handler_for_kind(JobKind kind) const {
  std::shared_lock lock(handlers_mutex_);
  auto found = handlers_.find(kind);
  return found == handlers_.end() ? nullptr : found->second;
}

std::shared_ptr<void> JobSystem::lock_key(std::string_view key) const {
  if (options_.lock_key) return options_.lock_key(key);
  // 64-bit FNV-1a over the key's bytes picks the stripe.
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  auto locks = own_locks_;
  std::mutex& stripe = (*locks)[hash % locks->size()];
  stripe.lock();
  return std::shared_ptr<void>(&stripe, [locks](std::mutex* m) { m->unlock(); });
}

void JobSystem::attach_backfill_service(std::weak_ptr<BackfillService> service) {
  std::unique_lock lock(backfill_mutex_);
  backfill_ = std::move(service);
}

std::shared_ptr<BackfillService> JobSystem::backfill_service() const {
  std::shared_lock lock(backfill_mutex_);
  return backfill_.lock();
}

bool JobSystem::admit_progress_report(const std::string& job_id) {
  const auto now = monotonic_now();
  std::lock_guard lock(throttle_mutex_);
  auto found = progress_throttle_.find(job_id);
  // A clock that went back counts as no time passed.
  if (found != progress_throttle_.end() && now < found->second + options_.timings.progress_interval)
    return false;
  progress_throttle_[job_id] = now;
  return true;
}

void JobSystem::forget_progress_throttle(const std::string& job_id) {
  std::lock_guard lock(throttle_mutex_);
  progress_throttle_.erase(job_id);
}

std::size_t JobSystem::progress_throttle_size() const {
  std::lock_guard lock(throttle_mutex_);
  return progress_throttle_.size();
}

void JobContext::report_job_progress(std::int64_t done, std::optional<std::int64_t> total) const {
  JobSystem& system = *system_;
  if (!system.admit_progress_report(job_id_)) return;
  try {
    {
      db::DatabaseSiteScope scope;  // a failed report is dropped, not an error of the job
      auto connection = system.pool().acquire();
      connection.execute(kProgressSql, done, total, job_id_);
    }
    publish_job_state(system, job_id_);
  } catch (const AppError&) {
    // Progress only informs: the handler goes on, and the next report or the final state
    // brings the row up to date.
  }
}

EnqueuedJob enqueue_job(JobSystem& system, const NewJob& job) {
  CreatedJob created = create_job(system.pool(), util::new_uuid_v4(), job, system.clock());
  EnqueuedJob result{job_from_row_fields(created.row), created.fresh};
  if (created.fresh) {
    system.progress()->send(result.job);
    system.wake().notify_all();
  }
  return result;
}

void publish_job_state(JobSystem& system, const std::string& job_id) noexcept {
  try {
    db::DatabaseSiteScope scope;
    if (auto row = read_job_by_id(system.pool(), job_id))
      system.progress()->send(job_from_row_fields(*row));
  } catch (const std::exception&) {
    // The state is recorded already; the next change publishes again.
  }
}

namespace {

std::vector<records::Job> read_requested(JobSystem& system, std::span<const std::string> job_ids) {
  std::unordered_map<std::string, JobRow> rows;
  db::with_database_site("job_system::wait_for_jobs", [&] {
    auto connection = system.pool().acquire();
    db::for_each_id_chunk<std::string>(
        job_ids, [&](std::span<const std::string> chunk, std::string_view marks) {
          db::Statement statement =
              connection.prepare("SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id IN (" +
                                 std::string(marks) + ")");
          int index = 0;
          for (const std::string& id : chunk) statement.bind(++index, id);
          for (JobRow& row : read_job_rows(statement)) rows.emplace(row.id, std::move(row));
        });
  });
  return jobs_in_request_order(job_ids, rows);
}

bool all_finished(const std::vector<records::Job>& answer) {
  for (const records::Job& job : answer) {
    const auto state = parse_job_state(job.state);
    if (!state || !is_finished_state(*state)) return false;
  }
  return true;
}

}  // namespace

std::vector<records::Job> wait_for_jobs(std::optional<std::chrono::milliseconds> timeout,
                                        JobSystem& system, std::span<const std::string> job_ids) {
  // Subscribe before the first read, so a change between a read and the wait is received.
  auto receiver = system.subscribe_progress();
  const std::chrono::milliseconds limit =
      timeout ? std::min(*timeout, system.timings().longest_wait) : system.timings().longest_wait;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::unordered_set<std::string> wanted(job_ids.begin(), job_ids.end());
  for (;;) {
    std::vector<records::Job> answer = read_requested(system, job_ids);
    if (all_finished(answer)) return answer;
    if (std::chrono::steady_clock::now() >= deadline) return answer;
    // The channel only says when to look again; the table is the answer. No wait outlasts
    // one tick, so a change made directly in the table is still seen.
    const auto tick_end =
        std::min(std::chrono::steady_clock::now() + system.timings().wait_tick, deadline);
    for (;;) {
      auto received = receiver.recv_until(tick_end);
      if (auto* job = std::get_if<records::Job>(&received)) {
        const auto state = parse_job_state(job->state);
        if (wanted.contains(job->id) && state && is_finished_state(*state)) break;
        continue;
      }
      if (std::holds_alternative<ProgressChannel::Closed>(received)) {
        std::this_thread::sleep_until(tick_end);
      }
      break;  // lagged, closed or the tick: read again
    }
  }
}

}  // namespace keldrin::jobs
