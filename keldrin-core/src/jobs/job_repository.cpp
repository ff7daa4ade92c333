#include "keldrin/core/jobs/job_repository.hpp"

#include <algorithm>
#include <unordered_set>

#include "jobs/job_sql.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"

namespace keldrin::jobs {
namespace {

// Two creators racing on one key: each round is insert, look-up, revive; a third lost race
// in a row means the key's holder keeps changing under us, which the caller may retry.
constexpr int kCreateRounds = 3;

const std::string kInsertSql = std::string(
                                   "INSERT INTO jobs (id, kind, state, payload, progress_total, "
                                   "max_attempts, idempotency_key, owner_user_id, "
                                   "patient_id, result_document_id, outcome, created_at, "
                                   "finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?) RETURNING ") +
                               std::string(kJobColumns);
const std::string kByKeySql =
    "SELECT " + std::string(kJobColumns) + " FROM jobs WHERE idempotency_key = ?";
const std::string kByIdSql = "SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id = ?";
const std::string kRetrySql =
    "UPDATE jobs SET state = 'queued', attempts = 0, last_error = NULL, finished_at = NULL, "
    "started_at = NULL, "
    "run_after = NULL, lease_until = NULL, worker_id = NULL, progress_done = 0 WHERE id = ? AND "
    "state IN "
    "('failed', 'cancelled') RETURNING " +
    std::string(kJobColumns);
const std::string kReviveSql =
    "UPDATE jobs SET state = 'queued', attempts = 0, last_error = NULL, finished_at = NULL, "
    "started_at = NULL, "
    "run_after = NULL, lease_until = NULL, worker_id = NULL, result_document_id = NULL, outcome = "
    "NULL, "
    "progress_done = 0, payload = ?, owner_user_id = ?, max_attempts = ?, progress_total = ? WHERE "
    "id = ? AND "
    "state IN ('done', 'failed', 'cancelled') RETURNING " +
    std::string(kJobColumns);
constexpr std::string_view kByContentSql =
    "SELECT id FROM documents WHERE patient_id = ? AND content_sha256 = ? ORDER BY created_at "
    "LIMIT 1";
constexpr std::string_view kFailSql =
    "UPDATE jobs SET state = 'failed', last_error = ?, finished_at = ?, lease_until = NULL WHERE "
    "id = ? AND "
    "worker_id = ? AND state = 'running'";
constexpr std::string_view kRequeueExpiredSql =
    "UPDATE jobs SET state = 'queued', lease_until = NULL, worker_id = NULL, last_error = "
    "COALESCE(last_error, "
    "'the worker stopped before finishing; retried') WHERE state = 'running' AND (lease_until IS "
    "NULL OR "
    "lease_until < ?)";

bool to_be_revived(RevivePolicy policy, const std::string& state_text) {
  // A state text that names no state counts as failed: such a row cannot be running.
  const JobState state = parse_job_state(state_text).value_or(JobState::Failed);
  switch (policy) {
    case RevivePolicy::Never:
      return false;
    case RevivePolicy::IfFinished:
      return is_finished_state(state);
    case RevivePolicy::IfFailedOrCancelled:
      return state == JobState::Failed || state == JobState::Cancelled;
  }
  return false;
}

}  // namespace

std::optional<JobRow> insert_job(db::Pool& pool, const std::string& id, const NewJob& job,
                                 JobState state,
                                 const std::optional<std::string>& result_document_id,
                                 const std::optional<std::string>& outcome,
                                 const util::Clock& clock) {
  return db::with_database_site("job_repository::insert_job", [&]() -> std::optional<JobRow> {
    const std::string now = util::format_utc_millis(clock());
    const std::optional<std::string> finished_at =
        is_finished_state(state) ? std::optional<std::string>(now) : std::nullopt;
    auto connection = pool.acquire();
    try {
      auto rows = query_job_rows(connection, kInsertSql, id, job_kind_text(job.kind),
                                 job_state_text(state), job.payload, job.progress_total,
                                 job.max_attempts, job.idempotency_key, job.owner_user_id,
                                 job.patient_id, result_document_id, outcome, now, finished_at);
      if (rows.size() != 1) throw AppError::database(std::string(db::kNoRowsText));
      return std::move(rows.front());
    } catch (const AppError& error) {
      if (error.kind() == ErrorKind::DatabaseError && db::is_unique_violation(error))
        return std::nullopt;
      throw;
    }
  });
}

std::optional<JobRow> find_job_by_idempotency_key(db::Pool& pool, const std::string& key) {
  return db::with_database_site("job_repository::find_job_by_idempotency_key",
                                [&]() -> std::optional<JobRow> {
                                  auto connection = pool.acquire();
                                  auto rows = query_job_rows(connection, kByKeySql, key);
                                  if (rows.empty()) return std::nullopt;
                                  return std::move(rows.front());
                                });
}

std::optional<JobRow> read_job_by_id(db::Pool& pool, const std::string& id) {
  return db::with_database_site("job_repository::read_job_by_id", [&]() -> std::optional<JobRow> {
    auto connection = pool.acquire();
    auto rows = query_job_rows(connection, kByIdSql, id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

std::optional<JobRow> requeue_job(db::Pool& pool, const std::string& id,
                                  const NewJob* replacement) {
  return db::with_database_site("job_repository::requeue_job", [&]() -> std::optional<JobRow> {
    auto connection = pool.acquire();
    auto rows = replacement == nullptr
                    ? query_job_rows(connection, kRetrySql, id)
                    : query_job_rows(connection, kReviveSql, replacement->payload,
                                     replacement->owner_user_id, replacement->max_attempts,
                                     replacement->progress_total, id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

std::optional<std::string> find_document_by_content_hash(db::Pool& pool,
                                                         const std::string& patient_id,
                                                         const std::string& digest) {
  return db::with_database_site("job_repository::find_document_by_content_hash", [&] {
    auto connection = pool.acquire();
    return connection.query_optional<std::string>(kByContentSql, patient_id, digest);
  });
}

bool fail_job(db::Pool& pool, const std::string& id, const std::string& worker_id,
              const std::string& reason, const util::Clock& clock) {
  return db::with_database_site("job_repository::fail_job", [&] {
    auto connection = pool.acquire();
    return connection.execute(kFailSql, reason, util::format_utc_millis(clock()), id, worker_id) ==
           1;
  });
}

std::int64_t requeue_expired_leases(db::Pool& pool, const std::string& cutoff) {
  return db::with_database_site("job_repository::requeue_expired_leases", [&] {
    auto connection = pool.acquire();
    return connection.execute(kRequeueExpiredSql, cutoff);
  });
}

CreatedJob create_job(db::Pool& pool, const std::string& id, const NewJob& job,
                      const util::Clock& clock) {
  for (int round = 0; round < kCreateRounds; ++round) {
    if (auto row = insert_job(pool, id, job, JobState::Queued, std::nullopt, std::nullopt, clock)) {
      return {std::move(*row), true};
    }
    if (!job.idempotency_key) throw AppError::conflict("a job with this id already exists");
    auto existing = find_job_by_idempotency_key(pool, *job.idempotency_key);
    if (!existing) continue;  // the holder vanished between the two statements
    if (!to_be_revived(job.revive, existing->state)) return {std::move(*existing), false};
    if (auto revived = requeue_job(pool, existing->id, &job)) return {std::move(*revived), true};
    // Its state changed in between (claimed, or revived by another creator): look again.
  }
  throw AppError::conflict("the job could not be queued; try again");
}

std::vector<std::string> joined_job_ids(std::span<const JobRow> rows,
                                        std::span<const std::string> requested,
                                        std::string_view caller_user_id) {
  std::unordered_set<std::string> joined;
  for (const JobRow& row : rows) {
    if (!row.owner_user_id || *row.owner_user_id != caller_user_id) joined.insert(row.id);
  }
  std::vector<std::string> result;
  for (const std::string& id : requested) {
    if (joined.contains(id)) result.push_back(id);
  }
  return result;
}

void sort_jobs_newest_first(std::vector<ListedJobRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ListedJobRow& a, const ListedJobRow& b) {
    if (a.row.created_at != b.row.created_at) return a.row.created_at > b.row.created_at;
    return a.list_rowid > b.list_rowid;
  });
}

std::vector<ListedJobRow> skip_listed_rows(std::vector<ListedJobRow> rows,
                                           const std::set<std::int64_t>& listed) {
  std::erase_if(rows, [&](const ListedJobRow& row) { return listed.contains(row.list_rowid); });
  return rows;
}

}  // namespace keldrin::jobs
