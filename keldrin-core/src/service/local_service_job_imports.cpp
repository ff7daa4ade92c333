// Imports of a patient's files through the job queue: files on this machine's disks, files a
// host received from its clients (fresh or recovered after an interrupted completion), and
// the smart-tag step after a batch of streamed uploads. Each file becomes one import_file job;
// the callers that wait report every job's end in one ImportResult.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/import_file_job.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/jobs/thumbnail.hpp"
#include "keldrin/core/platform/volume.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"
#include "service/backfill_steps.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;

// The on-demand runner's size: enough to overlap one file's storing with the next one's
// checks without crowding the database pool the desktop also uses.
constexpr unsigned kImportWorkers = 2;
// How long a finished batch waits for its thumbnails before it reports without them.
constexpr std::chrono::seconds kThumbnailWait{120};

constexpr std::string_view kFileEmpty = "the file is empty";
constexpr std::string_view kRecoveredDigestMismatch =
    "a recovered upload requires matching contentSha256 values";
constexpr std::string_view kRecoveredNeedsUuid = "a recovered upload requires a UUID staging id";
constexpr std::string_view kOutsideUploadFolder =
    "a staged upload must live under the upload staging folder";
constexpr std::string_view kDigestForm = "contentSha256 must be 64 lowercase hex characters";
constexpr std::string_view kUploadLost =
    "the uploaded file is no longer available; import it again";

struct QueuedJob {
  std::string job_id;
  std::string file_name;
};

// The last component of the path as UTF-8, the name every per-file message uses.
std::string display_name(const std::string& path_text) {
  const std::string name = fs::path(path_text).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return "unknown";
  return name;
}

std::optional<std::uint32_t> file_index_of(std::size_t position) {
  if (position > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(position);
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Component-wise, after resolving "." and "..", so "…/.upload-tmp/../db" is not under it.
bool lies_under(const fs::path& path, const fs::path& folder) {
  const fs::path normal = path.lexically_normal();
  const fs::path base = folder.lexically_normal();
  auto inner = normal.begin();
  for (auto part = base.begin(); part != base.end(); ++part, ++inner) {
    if (part->empty()) continue;  // the trailing separator of a folder path
    if (inner == normal.end() || *inner != *part) return false;
  }
  return inner != normal.end() && !inner->empty();
}

bool is_empty_file(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, error);
  return !error && size == 0;
}

records::ImportQueueOutcome outcome_of(const jobs::CreatedImportJob& created) {
  return {created.job_id, created.result_document_id, created.deduplicated};
}

records::ImportQueueOutcome outcome_of(const jobs::JobRow& row) {
  return {row.id, row.result_document_id, row.outcome == "deduplicated"};
}

// The staging folder a job's payload names; none when the payload does not read.
std::optional<std::string> staging_of(const jobs::JobRow& row) {
  try {
    return jobs::parse_import_job_payload(row.payload).staging;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Waits for the batch's jobs and reports them; then the thumbnails of the new documents and,
// for two or more of them, the smart tags over the batch.
records::ImportResult finish_import_batch(const LocalService& service,
                                          const std::vector<QueuedJob>& queued,
                                          std::vector<std::string> errors,
                                          const std::string& patient_id, std::uint64_t skipped,
                                          bool skip_smart_tags) {
  records::ImportResult result;
  result.skipped = skipped;
  result.errors = std::move(errors);
  std::vector<std::string> ids;
  ids.reserve(queued.size());
  for (const QueuedJob& job : queued) ids.push_back(job.job_id);
  const std::vector<records::Job> rows = jobs::wait_for_jobs(std::nullopt, *service.jobs(), ids);

  std::vector<QueuedJob> stored;  // (document id, file name) of the new documents
  for (std::size_t i = 0; i < rows.size() && i < queued.size(); ++i) {
    const records::Job& row = rows[i];
    const std::string& name = queued[i].file_name;
    if (row.state == "done" && row.outcome == "deduplicated") {
      ++result.skipped;
    } else if (row.state == "done" && row.result_document_id) {
      ++result.imported;
      result.document_ids.push_back(*row.result_document_id);
      stored.push_back({*row.result_document_id, name});
    } else if (row.state == "done") {
      result.errors.push_back(name + ": could not save the document record");
    } else if (row.state == "cancelled") {
      result.errors.push_back(name + ": the import was cancelled");
    } else {
      result.errors.push_back(name + ": " + row.last_error.value_or("could not be stored"));
    }
  }

  std::vector<std::string> thumbnail_jobs;
  std::vector<std::string> thumbnail_names;
  for (const QueuedJob& document : stored) {
    try {
      if (auto job =
              jobs::find_job_by_idempotency_key(service.pool(), "thumb:" + document.job_id)) {
        thumbnail_jobs.push_back(job->id);
        thumbnail_names.push_back(document.file_name);
      }
    } catch (const AppError&) {
      // A document whose thumbnail job cannot be looked up is reported without it.
    }
  }
  if (!thumbnail_jobs.empty()) {
    try {
      const auto finished =
          jobs::wait_for_jobs(std::chrono::duration_cast<std::chrono::milliseconds>(kThumbnailWait),
                              *service.jobs(), thumbnail_jobs);
      for (std::size_t i = 0; i < finished.size() && i < thumbnail_names.size(); ++i) {
        if (finished[i].state == "failed") {
          result.errors.push_back(thumbnail_names[i] + ": thumbnail generation failed");
        }
      }
    } catch (const AppError&) {
      // The documents are stored; a thumbnail that cannot be waited for is made later.
    }
  }

  // A single document's own job already brought the smart tags up to date.
  if (!skip_smart_tags && result.document_ids.size() >= 2) {
    try {
      db::tag_repository::refresh_smart_tags_validated(service.pool(), patient_id,
                                                       result.document_ids);
    } catch (const AppError& error) {
      local_service_log()->warn("import: smart-tag assignment failed class={}",
                                app_error_kind(error));
      result.errors.emplace_back("smart tag assignment failed");
    }
  }
  return result;
}

}  // namespace

void LocalService::ensure_patient_exists(const std::string& patient_id) const {
  db::Connection connection = pool().acquire();
  if (!connection.query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = ?", patient_id)) {
    throw AppError::not_found("Patient not found: " + patient_id);
  }
}

void LocalService::register_job_handlers() const {
  jobs::JobSystem& system = *jobs();
  // The import and thumbnail bodies are the same for every caller of this vault; a second
  // registration racing this one installs an equal handler.
  if (!system.handler_for_kind(jobs::JobKind::ImportFile)) {
    import::ImportFileJobSettings settings;
    settings.keys = file_keys_ptr();
    import::register_import_file_job(system, std::move(settings));
  }
  if (!system.handler_for_kind(jobs::JobKind::GenerateThumbnail)) {
    system.register_handler(jobs::JobKind::GenerateThumbnail,
                            std::make_shared<jobs::ThumbnailJobHandler>(&render_pictures));
  }
}

void LocalService::ensure_job_runner() const {
  register_job_handlers();
  (void)jobs::start_job_runner(jobs(), kImportWorkers, runner_stop_);
}

records::ImportResult LocalService::import_files_for_patient(
    std::string patient_id, std::vector<std::string> file_paths,
    std::optional<std::vector<std::string>> node_ids, records::ImportOptions options) const {
  refuse_path_chars(patient_id, "patient_id");
  ensure_patient_exists(patient_id);
  (void)require_file_keys();
  ensure_job_runner();

  jobs::ImportJobRequest request;
  request.patient_id = patient_id;
  if (node_ids) request.node_ids = std::move(*node_ids);
  request.owner_user_id = std::move(options.owner_user_id);
  request.batch_id = std::move(options.batch_id);
  request.skip_smart_tags = options.skip_smart_tags;
  const fs::path originals = jobs::patient_originals_dir(data_root(), patient_id);
  std::error_code ignored;
  fs::create_directories(originals, ignored);  // a failure here is the jobs' to report

  std::vector<std::string> errors;
  std::vector<QueuedJob> queued;
  std::set<std::string> seen;
  std::map<std::string, std::string> queued_by_digest;
  std::uint64_t skipped = 0;
  for (std::size_t position = 0; position < file_paths.size(); ++position) {
    const std::string& path = file_paths[position];
    const std::string name = display_name(path);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) {
      errors.push_back(name + ": could not read the source file");
      continue;
    }
    const std::uintmax_t length = fs::file_size(path, error);
    if (error) {
      errors.push_back(name + ": could not read the source file");
      continue;
    }
    if (length == 0) {
      errors.push_back(name + ": " + std::string(kFileEmpty));
      continue;
    }
    if (const auto refusal = jobs::ensure_free_disk_space(
            originals, length, jobs::kImportReserveBytes, &platform::volume_free_bytes)) {
      errors.push_back(name + ": " + *refusal);
      continue;
    }
    std::optional<std::int64_t> modified;
    if (const auto found = options.source_modification_times.find(path);
        found != options.source_modification_times.end()) {
      modified = found->second;
    }
    const std::string staging_id = util::new_uuid_v4();
    jobs::StagedMeta meta;
    try {
      meta = jobs::stage_source_reference(data_root(), staging_id, path, name, modified);
    } catch (const AppError&) {
      errors.push_back(name + ": could not read the source file");
      continue;
    }
    // A repeat of an earlier file of this call joins its job here: queued again, it could meet
    // that job already finished and revive it, which would drop the earlier file's document
    // from this report.
    if (queued_by_digest.contains(meta.content_sha256)) {
      jobs::remove_upload_temp(data_root(), staging_id);
      ++skipped;
      continue;
    }
    jobs::CreatedImportJob created;
    try {
      created =
          jobs::create_import_job(file_index_of(position), *jobs(), staging_id, meta, request);
    } catch (const AppError& failure) {
      local_service_log()->warn("import: a file could not be queued class={}",
                                app_error_kind(failure));
      errors.push_back(name + ": could not be queued for import");
      jobs::remove_upload_temp(data_root(), staging_id);
      continue;
    }
    queued_by_digest.emplace(meta.content_sha256, created.job_id);
    if (!seen.insert(created.job_id).second) {
      ++skipped;  // an earlier file of this call had the same content
    } else {
      queued.push_back({created.job_id, name});
    }
  }
  return finish_import_batch(*this, queued, std::move(errors), patient_id, skipped,
                             request.skip_smart_tags);
}

std::vector<records::ImportQueueOutcome> LocalService::import_staged_upload(
    std::string patient_id, std::vector<records::StagedUploadItem> items,
    std::vector<std::string> node_ids, std::optional<std::string> owner_user_id,
    std::optional<std::string> batch_id, bool skip_smart_tags) const {
  refuse_path_chars(patient_id, "patient_id");
  if (items.empty()) return {};
  for (const records::StagedUploadItem& item : items) {
    if (item.staging_id && item.content_sha256 != item.recorded_sha256) {
      throw AppError::validation(std::string(kRecoveredDigestMismatch));
    }
  }
  for (const records::StagedUploadItem& item : items) {
    if (item.staging_id || !is_empty_file(item.path)) continue;
    if (items.size() == 1) throw AppError::validation(std::string(kFileEmpty));
    throw AppError::validation(item.file_name + ": " + std::string(kFileEmpty) +
                               "; nothing of this upload was imported");
  }
  ensure_patient_exists(patient_id);
  (void)require_file_keys();
  ensure_job_runner();

  jobs::ImportJobRequest request;
  request.patient_id = patient_id;
  request.node_ids = std::move(node_ids);
  request.owner_user_id = std::move(owner_user_id);
  request.batch_id = std::move(batch_id);
  request.skip_smart_tags = skip_smart_tags;
  const fs::path upload_folder = data_root() / ".upload-tmp";

  std::vector<records::ImportQueueOutcome> outcomes;
  std::map<std::string, records::ImportQueueOutcome> queued_by_digest;
  for (std::size_t position = 0; position < items.size(); ++position) {
    const records::StagedUploadItem& item = items[position];
    const auto file_index = file_index_of(position);
    if (!lies_under(item.path, upload_folder)) {
      throw AppError::validation(std::string(kOutsideUploadFolder));
    }
    if (item.content_sha256 && !is_lower_hex_digest(*item.content_sha256)) {
      throw AppError::validation(std::string(kDigestForm));
    }
    if (!item.staging_id) {
      const std::string staging_id = util::new_uuid_v4();
      const jobs::StagedMeta meta =
          jobs::stage_uploaded_file(data_root(), staging_id, item.path, item.file_name,
                                    item.source_modified_ms, item.content_sha256);
      // Same bytes as an earlier item of this upload: its job serves both (see
      // import_files_for_patient for why it is not queued again).
      if (const auto earlier = queued_by_digest.find(meta.content_sha256);
          earlier != queued_by_digest.end()) {
        jobs::remove_upload_temp(data_root(), staging_id);
        outcomes.push_back(earlier->second);
        continue;
      }
      outcomes.push_back(
          outcome_of(jobs::create_import_job(file_index, *jobs(), staging_id, meta, request)));
      queued_by_digest.emplace(meta.content_sha256, outcomes.back());
      continue;
    }

    const std::optional<std::string> staging_id = util::canonical_uuid(*item.staging_id);
    if (!staging_id || *staging_id != *item.staging_id) {
      throw AppError::validation(std::string(kRecoveredNeedsUuid));
    }
    if (!is_lower_hex_digest(item.recorded_sha256)) {
      throw AppError::validation(std::string(kDigestForm));
    }
    const fs::path folder = jobs::upload_temp_dir(data_root(), *staging_id);
    std::error_code error;
    const fs::file_status data_status = fs::status(folder / "data", error);
    if (error && data_status.type() != fs::file_type::not_found) {
      throw AppError::io("the staged upload could not be read");
    }
    const bool data_present = fs::exists(data_status);

    // Jobs take the id of the staging folder they were queued for: a job under this id is
    // this upload's own, queued (or recorded as a duplicate) by an earlier try.
    if (const auto own = jobs::read_job_by_id(pool(), *staging_id)) {
      outcomes.push_back(outcome_of(*own));
      continue;
    }
    const std::optional<jobs::JobRow> job = jobs::find_job_by_idempotency_key(
        pool(), util::sha256_hex_of_pair(patient_id, item.recorded_sha256));
    if (job && staging_of(*job) == *staging_id) {
      outcomes.push_back(outcome_of(*job));
      continue;
    }
    if (job && (job->state == "queued" || job->state == "running")) {
      // Another upload of the same bytes is on its way; this copy is not needed.
      outcomes.push_back(outcome_of(*job));
      jobs::remove_upload_temp(data_root(), *staging_id);
      continue;
    }
    if (data_present) {
      jobs::StagedMeta meta;
      meta.original_filename = item.file_name;
      meta.source_mtime_ms = item.source_modified_ms;
      meta.content_sha256 = item.recorded_sha256;
      meta.declared_length = item.declared_length;
      meta.source.type = jobs::StagedSource::Type::Data;
      jobs::write_staging_meta(folder, meta);
      outcomes.push_back(
          outcome_of(jobs::create_import_job(file_index, *jobs(), *staging_id, meta, request)));
      continue;
    }
    // The data went with an earlier, finished import: when the patient holds these bytes, the
    // digest the host recorded on receipt names that document.
    const auto document =
        jobs::find_document_by_content_hash(pool(), patient_id, item.recorded_sha256);
    if (!document) throw AppError::not_found(std::string(kUploadLost));
    outcomes.push_back(outcome_of(jobs::record_duplicate_import(file_index, *jobs(), *staging_id,
                                                                *staging_id, *document, request)));
  }
  return outcomes;
}

records::ImportResult LocalService::import_upload_files(
    std::string patient_id, std::vector<records::StagedUploadItem> items,
    std::vector<std::string> node_ids, std::optional<std::string> owner_user_id,
    std::optional<std::string> batch_id, bool skip_smart_tags) const {
  std::vector<std::string> errors;
  std::vector<records::StagedUploadItem> kept;
  for (records::StagedUploadItem& item : items) {
    if (!item.staging_id && is_empty_file(item.path)) {
      errors.push_back(item.file_name + ": " + std::string(kFileEmpty));
    } else {
      kept.push_back(std::move(item));
    }
  }
  if (kept.empty()) {
    // Nothing to queue: the empty files are the whole answer.
    refuse_path_chars(patient_id, "patient_id");
    records::ImportResult result;
    result.errors = std::move(errors);
    return result;
  }
  const std::vector<records::ImportQueueOutcome> outcomes =
      import_staged_upload(patient_id, kept, std::move(node_ids), std::move(owner_user_id),
                           std::move(batch_id), skip_smart_tags);
  std::vector<QueuedJob> queued;
  std::set<std::string> seen;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < outcomes.size() && i < kept.size(); ++i) {
    if (!seen.insert(outcomes[i].job_id).second) {
      ++skipped;
    } else {
      queued.push_back({outcomes[i].job_id, kept[i].file_name});
    }
  }
  return finish_import_batch(*this, queued, std::move(errors), patient_id, skipped,
                             skip_smart_tags);
}

void LocalService::finalize_streamed_import(std::string patient_id,
                                            std::vector<std::string> document_ids) const {
  if (document_ids.empty()) return;
  refuse_path_chars(patient_id, "patient_id");
  // A batch may name a document twice (a retried stream); the rule counts each once.
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (std::string& id : document_ids) {
    if (seen.insert(id).second) distinct.push_back(std::move(id));
  }
  db::tag_repository::refresh_smart_tags_validated(pool(), patient_id, distinct);
}

}  // namespace keldrin::service
