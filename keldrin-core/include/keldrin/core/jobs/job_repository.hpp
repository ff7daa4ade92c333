#pragma once
// The statements on `jobs` that more than one caller shares, and the creation of a job under
// an idempotency key. Each operation is one statement or a short sequence of single
// statements that commit by themselves; concurrent callers stay correct through the UNIQUE
// index on idempotency_key and the state named in every UPDATE, never through a transaction
// held across steps. Safe from any number of threads and processes.
//
// Database failures leave as DatabaseError (busy and locked ones are logged, rate-limited,
// naming the operation).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/jobs/job_records.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::jobs {

// What becomes of an existing job under the same idempotency key.
enum class RevivePolicy : std::uint8_t {
  Never = 0,                // returned unchanged, in whatever state
  IfFinished = 1,           // done, failed or cancelled: requeued with the new values
  IfFailedOrCancelled = 2,  // failed or cancelled: requeued with the new values
};

struct NewJob {
  JobKind kind = JobKind::ImportFile;
  // Compact JSON text of the kind's payload record.
  std::string payload = "{}";
  std::optional<std::int64_t> progress_total;
  std::int64_t max_attempts = 5;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> patient_id;
  RevivePolicy revive = RevivePolicy::Never;
};

struct CreatedJob {
  JobRow row;
  bool fresh = false;  // inserted or revived by this call
};

// Inserts with created_at now (and finished_at the same text for a finished state). nullopt
// when a UNIQUE constraint refused the row (the id or the key is taken).
std::optional<JobRow> insert_job(db::Pool& pool, const std::string& id, const NewJob& job,
                                 JobState state,
                                 const std::optional<std::string>& result_document_id,
                                 const std::optional<std::string>& outcome,
                                 const util::Clock& clock = util::system_clock());

std::optional<JobRow> find_job_by_idempotency_key(db::Pool& pool, const std::string& key);
std::optional<JobRow> read_job_by_id(db::Pool& pool, const std::string& id);

// Without a replacement: the retry of a failed or cancelled job. With one: the revival of a
// done, failed or cancelled job with the replacement's payload, owner, max attempts and
// total. Both clear the run's traces and keep kind, patient, key and created_at. nullopt
// when the row is in no state the statement accepts.
std::optional<JobRow> requeue_job(db::Pool& pool, const std::string& id, const NewJob* replacement);

// The patient's oldest document whose content_sha256 equals the digest.
std::optional<std::string> find_document_by_content_hash(db::Pool& pool,
                                                         const std::string& patient_id,
                                                         const std::string& digest);

// Fails the job on behalf of the worker that holds it; false when it no longer does.
bool fail_job(db::Pool& pool, const std::string& id, const std::string& worker_id,
              const std::string& reason, const util::Clock& clock = util::system_clock());

// Puts running rows whose lease is NULL or before the cut-off back in the queue, keeping
// their attempts; answers the number of rows changed.
std::int64_t requeue_expired_leases(db::Pool& pool, const std::string& cutoff);

// Inserts under the id, or resolves an idempotency key already held: the existing job is
// returned unchanged or revived as the policy says. At most three rounds. Throws Conflict
// "the job could not be queued; try again", Conflict "a job with this id already exists",
// DatabaseError.
CreatedJob create_job(db::Pool& pool, const std::string& id, const NewJob& job,
                      const util::Clock& clock = util::system_clock());

// The requested ids, in request order, whose row is owned by nobody or by someone other
// than the caller: the jobs an import request joined instead of creating.
std::vector<std::string> joined_job_ids(std::span<const JobRow> rows,
                                        std::span<const std::string> requested,
                                        std::string_view caller_user_id);

struct ListedJobRow {
  JobRow row;
  std::int64_t list_rowid = 0;
};
// created_at descending (byte order), then rowid descending.
void sort_jobs_newest_first(std::vector<ListedJobRow>& rows);
// The rows of a further read whose rowid is not yet among the listed ones, in order, so a
// merge never lists one job twice.
std::vector<ListedJobRow> skip_listed_rows(std::vector<ListedJobRow> rows,
                                           const std::set<std::int64_t>& listed);

}  // namespace keldrin::jobs
