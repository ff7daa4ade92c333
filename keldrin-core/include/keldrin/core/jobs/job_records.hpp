#pragma once
// One row of the `jobs` table, the kinds and states with their stored texts, and the
// record that callers, events and the JSON interface see (records::Job).
//
// Stored kind and state texts are part of the table's CHECK constraints: renaming one
// needs a migration that rebuilds `jobs`. Pure functions; safe on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keldrin/core/records/jobs.hpp"

namespace keldrin::db {
class ResultRow;
}

namespace keldrin::jobs {

enum class JobKind : std::uint8_t {
  ImportFile,         // "import_file"
  GenerateThumbnail,  // "generate_thumbnail"
  GeneratePreview,    // "generate_preview" (reserved: no handler runs it)
  VerifyBackup,       // "verify_backup" (reserved: no handler runs it)
  ReconcileOrphans,   // "reconcile_orphans"
};

enum class JobState : std::uint8_t {
  Queued,     // "queued"
  Running,    // "running"
  Done,       // "done"
  Failed,     // "failed"
  Cancelled,  // "cancelled"
};

std::string_view job_kind_text(JobKind kind) noexcept;
std::string_view job_state_text(JobState state) noexcept;
// Byte-for-byte match with one of the stored texts; any other text (other case, blanks,
// empty) gives nullopt.
std::optional<JobKind> job_kind_from_name(std::string_view text) noexcept;
std::optional<JobState> parse_job_state(std::string_view text) noexcept;
// Done, failed and cancelled.
bool is_finished_state(JobState state) noexcept;

// The column list of every statement that reads whole job rows, in JobRow order.
inline constexpr std::string_view kJobColumns =
    "id, kind, state, payload, progress_done, progress_total, attempts, max_attempts, "
    "last_error, idempotency_key, owner_user_id, patient_id, result_document_id, outcome, "
    "created_at, started_at, finished_at, run_after, lease_until, worker_id";

// Every column of one row; kind and state stay text (parse them where a value is needed).
struct JobRow {
  std::string id;
  std::string kind;
  std::string state;
  std::string payload;
  std::int64_t progress_done = 0;
  std::optional<std::int64_t> progress_total;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> result_document_id;
  std::optional<std::string> outcome;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> run_after;
  std::optional<std::string> lease_until;
  std::optional<std::string> worker_id;
};

// Reads a row that selected kJobColumns (more columns may follow) by column name. A NULL or
// a value of another storage class in a column that needs one throws DatabaseError.
JobRow job_from_row(const db::ResultRow& row);

// The caller's view of a row: fields copied, batchId and fileIndex taken from the payload
// when they are a JSON string and an integer 0..4294967295. Never fails: a payload that is
// not a JSON object counts as empty.
records::Job job_from_row_fields(const JobRow& row);

// The placeholder of a requested job that has no row: state "cancelled", last error "the
// job no longer exists", everything else empty, zero or absent.
records::Job job_gone_outcome(std::string job_id);

// One Job per requested id, in the caller's order: the row's view when `rows` holds one,
// else the placeholder of job_gone_outcome. An id asked twice is answered twice.
std::vector<records::Job> jobs_in_request_order(
    std::span<const std::string> job_ids, const std::unordered_map<std::string, JobRow>& rows);

// The JSON object of a Job: 16 keys in field order, absent values as null.
std::string job_to_json(const records::Job& job);
records::Job job_from_json(std::string_view text);

// The job lines of the host's metrics text from (state text, count) pairs as read by
// "SELECT state, COUNT(*) FROM jobs GROUP BY state": all five states in table order, 0 for a
// state without a pair, pairs of other texts left out.
std::string render_job_gauge(const std::vector<std::pair<std::string, std::int64_t>>& counts);

}  // namespace keldrin::jobs
