#include "keldrin/core/jobs/job_records.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// The "job-progress" payload and the job routes' JSON: every key always written, in this
// order; the web interface and the client decoders read these names.
KELDRIN_JSON_RECORD(Job, "Job", req("id", &Job::id), req("kind", &Job::kind),
                    req("state", &Job::state), req("progressDone", &Job::progress_done),
                    opt("progressTotal", &Job::progress_total), req("attempts", &Job::attempts),
                    req("maxAttempts", &Job::max_attempts), opt("lastError", &Job::last_error),
                    opt("patientId", &Job::patient_id),
                    opt("resultDocumentId", &Job::result_document_id),
                    opt("outcome", &Job::outcome), req("createdAt", &Job::created_at),
                    opt("startedAt", &Job::started_at), opt("finishedAt", &Job::finished_at),
                    opt("batchId", &Job::batch_id), opt("fileIndex", &Job::file_index))

}  // namespace keldrin::records

namespace keldrin::jobs {
namespace {

constexpr std::array<std::string_view, 5> kKindTexts = {
    "import_file", "generate_thumbnail", "generate_preview", "verify_backup", "reconcile_orphans"};
constexpr std::array<std::string_view, 5> kStateTexts = {"queued", "running", "done", "failed",
                                                         "cancelled"};

std::optional<std::int64_t> optional_integer(const db::ResultRow& row, std::string_view column) {
  const db::SqlValue& value = row.at(column);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return row.integer(column);
}

}  // namespace

std::string_view job_kind_text(JobKind kind) noexcept {
  return kKindTexts[static_cast<std::size_t>(kind)];
}
std::string_view job_state_text(JobState state) noexcept {
  return kStateTexts[static_cast<std::size_t>(state)];
}

std::optional<JobKind> job_kind_from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<JobKind>(i);
  }
  return std::nullopt;
}

std::optional<JobState> parse_job_state(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

bool is_finished_state(JobState state) noexcept {
  return state == JobState::Done || state == JobState::Failed || state == JobState::Cancelled;
}

JobRow job_from_row(const db::ResultRow& row) {
  JobRow job;
  job.id = row.text("id");
  job.kind = row.text("kind");
  job.state = row.text("state");
  job.payload = row.text("payload");
  job.progress_done = row.integer("progress_done");
  job.progress_total = optional_integer(row, "progress_total");
  job.attempts = row.integer("attempts");
  job.max_attempts = row.integer("max_attempts");
  job.last_error = row.optional_text("last_error");
  job.idempotency_key = row.optional_text("idempotency_key");
  job.owner_user_id = row.optional_text("owner_user_id");
  job.patient_id = row.optional_text("patient_id");
  job.result_document_id = row.optional_text("result_document_id");
  job.outcome = row.optional_text("outcome");
  job.created_at = row.text("created_at");
  job.started_at = row.optional_text("started_at");
  job.finished_at = row.optional_text("finished_at");
  job.run_after = row.optional_text("run_after");
  job.lease_until = row.optional_text("lease_until");
  job.worker_id = row.optional_text("worker_id");
  return job;
}

records::Job job_from_row_fields(const JobRow& row) {
  records::Job job;
  job.id = row.id;
  job.kind = row.kind;
  job.state = row.state;
  job.progress_done = row.progress_done;
  job.progress_total = row.progress_total;
  job.attempts = row.attempts;
  job.max_attempts = row.max_attempts;
  job.last_error = row.last_error;
  job.patient_id = row.patient_id;
  job.result_document_id = row.result_document_id;
  job.outcome = row.outcome;
  job.created_at = row.created_at;
  job.started_at = row.started_at;
  job.finished_at = row.finished_at;
  try {
    const json::Value payload = json::parse(row.payload);
    if (payload.type() == json::Type::Object) {
      if (const json::Value* batch = payload.find("batchId");
          batch != nullptr && batch->type() == json::Type::String) {
        job.batch_id = batch->as_string();
      }
      if (const json::Value* index = payload.find("fileIndex");
          index != nullptr && index->type() == json::Type::Number &&
          index->number_kind() == json::NumberKind::Unsigned &&
          index->as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
        job.file_index = static_cast<std::uint32_t>(index->as_unsigned());
      }
    }
  } catch (const AppError&) {
    // A payload that is not JSON describes no batch; the rest of the record stands.
  }
  return job;
}

records::Job job_gone_outcome(std::string job_id) {
  records::Job job;
  job.id = std::move(job_id);
  job.state = std::string(job_state_text(JobState::Cancelled));
  job.last_error = "the job no longer exists";
  return job;
}

std::vector<records::Job> jobs_in_request_order(
    std::span<const std::string> job_ids, const std::unordered_map<std::string, JobRow>& rows) {
  std::vector<records::Job> answer;
  answer.reserve(job_ids.size());
  for (const std::string& id : job_ids) {
    auto found = rows.find(id);
    answer.push_back(found == rows.end() ? job_gone_outcome(id)
                                         : job_from_row_fields(found->second));
  }
  return answer;
}

std::string job_to_json(const records::Job& job) { return json::to_json_text(job); }
records::Job job_from_json(std::string_view text) {
  return json::from_json_text<records::Job>(text);
}

std::string render_job_gauge(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  std::string text =
      "# HELP kd_jobs Background jobs (imports, thumbnails, reconciliation) by state.\n"
      "# TYPE kd_jobs gauge\n";
  for (std::string_view state : kStateTexts) {
    std::int64_t count = 0;
    for (const auto& [name, value] : counts) {
      if (name == state) {
        count = value;
        break;
      }
    }
    text += fmt::format("kd_jobs{{state=\"{}\"}} {}\n", state, count);
  }
  return text;
}

}  // namespace keldrin::jobs
