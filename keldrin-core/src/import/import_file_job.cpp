#include "keldrin/core/import/import_file_job.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/direct_import.hpp"
#include "keldrin/core/jobs/import_completion.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using jobs::JobFailure;
using jobs::JobOutcome;
using jobs::JobResult;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::get_logger("keldrin_core::import::job");
  return log;
}

constexpr std::string_view kUnreadable = "the job description is unreadable";
constexpr std::string_view kNoPatient = "the job names no patient";
constexpr std::string_view kInvalid = "the job description is invalid";
constexpr std::string_view kBusy = "the database is busy";
constexpr std::string_view kDeleted = "the document was deleted before its import finished";
constexpr std::string_view kUploadGone =
    "the uploaded file is no longer available; import it again";
constexpr std::string_view kUploadUnreadable = "the uploaded file could not be read";
constexpr std::string_view kSourceUnreadable = "could not read the source file";
constexpr std::string_view kChanged =
    "the file changed while it was being imported, so nothing was stored";
constexpr std::string_view kEmpty = "the file is empty";
constexpr std::string_view kFolder = "could not prepare the patient folder";
constexpr std::string_view kNotSaved = "could not save the document record";
constexpr std::string_view kDedupDetails =
    "import deduplicated: identical content is already stored as this document";
// The last instant the stored text form can hold: 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kLatestSourceTimeMs = 253'402'299'999'999;
constexpr std::int64_t kProgressTotal = 3;

// The write-ahead and the document transaction both carry it: a worker whose lease has run
// out (and whose job another worker may already run) can neither name a run nor commit a row.
constexpr std::string_view kLeasedPayloadUpdate =
    "UPDATE jobs SET payload = ? WHERE id = ? AND kind = 'import_file' AND worker_id = ? AND state "
    "= 'running' "
    "AND lease_until >= ?";

JobFailure permanent(std::string_view reason) { return JobFailure{true, std::string(reason)}; }
JobFailure retryable(std::string_view reason) { return JobFailure{false, std::string(reason)}; }

bool is_video_name(std::string_view name, bool has_keys) {
  return jobs::is_video_path(fs::path(std::string(name)), has_keys);
}

std::string extension_text(std::string_view name) {
  try {
    return util::lowercase_extension(fs::path(std::string(name)));
  } catch (const std::exception&) {
    return {};
  }
}

bool thumbnail_wanted(std::string_view file_type, std::int64_t file_size,
                      std::string_view stored_name, std::uint64_t in_memory_limit, bool has_keys) {
  return jobs::is_image_extension(file_type) && file_size >= 0 &&
         static_cast<std::uint64_t>(file_size) < in_memory_limit &&
         !is_video_name(stored_name, has_keys);
}

struct Run {
  const jobs::JobContext& context;
  jobs::JobSystem& system;
  const jobs::JobRow& job;
  const ImportFileJobSettings& settings;
  std::string patient;
  jobs::ImportJobPayload payload;
  std::string worker;

  bool has_keys() const { return settings.keys != nullptr; }
  std::uint64_t in_memory_limit() const { return settings.limits->get().in_memory_limit; }

  JobResult complete(const std::string& document_id, bool thumbnail, bool resumed) {
    return jobs::finish_import_file_job(system, job, payload, patient, document_id, thumbnail,
                                        resumed);
  }

  void remove_staging() { jobs::remove_upload_temp(system.data_dir(), payload.staging); }

  std::vector<std::string> earlier_names() const {
    std::vector<std::string> names{payload.stored_filename};
    names.insert(names.end(), payload.run_names.begin(), payload.run_names.end());
    return names;
  }

  JobResult resume() {
    remove_staging();
    std::optional<std::pair<std::string, std::int64_t>> row;
    try {
      auto connection = system.pool().acquire();
      auto statement = connection.prepare(
          "SELECT file_type, file_size FROM documents WHERE id = ? AND patient_id = ?");
      statement.bind_all(*payload.document_id, patient);
      if (statement.step())
        row.emplace(statement.column<std::string>(0), statement.column<std::int64_t>(1));
    } catch (const AppError& error) {
      logger()->warn("import: document lookup failed job={} kind={}", job.id,
                     error_kind_name(error.kind()));
      return retryable(kBusy);
    }
    if (!row) return permanent(kDeleted);
    const bool thumbnail = thumbnail_wanted(row->first, row->second, payload.stored_filename,
                                            in_memory_limit(), has_keys());
    return complete(*payload.document_id, thumbnail, true);
  }

  JobResult deduplicated(const std::string& winner) {
    remove_staging();
    jobs::remove_unreferenced_run_files(system.pool(), system.data_dir(), patient, earlier_names());
    audit::NewAuditEntry entry;
    entry.action = "import";
    entry.entity_type = "document";
    entry.entity_id = winner;
    entry.patient_id = patient;
    entry.user_id = job.owner_user_id;
    if (job.owner_user_id) {
      try {
        entry.username = system.pool()
                             .acquire()
                             .query_optional<std::optional<std::string>>(
                                 "SELECT username FROM users WHERE id = ?", *job.owner_user_id)
                             .value_or(std::nullopt);
      } catch (const AppError&) {
        entry.username.reset();
      }
    }
    entry.details = std::string(kDedupDetails);
    try {
      audit::log_action(system.pool(), entry);
    } catch (const AppError&) {
      // Logged by the audit log itself; the duplicate stands in the job's result.
    }
    return JobOutcome{winner, std::string("deduplicated")};
  }

  // Runs the payload update under the lease; nullopt when it changed the one row, else the
  // failure to return.
  std::optional<JobFailure> write_payload_under_lease(db::Connection& connection,
                                                      const std::string& text) {
    const std::int64_t changed =
        connection.execute(kLeasedPayloadUpdate, text, job.id, worker, system.now_text());
    if (changed == 1) return std::nullopt;
    return retryable(kNotSaved);
  }

  std::string document_date(const jobs::StagedMeta& meta, const fs::path& source,
                            const std::string& now) const {
    if (meta.source_mtime_ms && *meta.source_mtime_ms >= 0 &&
        *meta.source_mtime_ms <= kLatestSourceTimeMs) {
      return util::format_utc_millis(
          util::UtcMillis(std::chrono::milliseconds(*meta.source_mtime_ms)));
    }
    if (meta.source.type == jobs::StagedSource::Type::Reference) {
      std::error_code ec;
      const fs::file_time_type modified = fs::last_write_time(source, ec);
      if (!ec) return util::format_utc_millis(std::chrono::file_clock::to_sys(modified));
    }
    return now;
  }

  JobResult fresh() {
    const fs::path staging = jobs::upload_temp_dir(system.data_dir(), payload.staging);
    std::optional<jobs::StagedMeta> meta;
    try {
      meta = jobs::read_staging_meta(staging);
    } catch (const AppError&) {
      return retryable(kUploadUnreadable);
    }
    if (!meta) return permanent(kUploadGone);

    std::vector<std::pair<std::string, std::string>> duplicates;
    try {
      auto connection = system.pool().acquire();
      auto statement = connection.prepare(
          "SELECT id, stored_filename FROM documents WHERE patient_id = ? AND content_sha256 = ? "
          "ORDER BY created_at");
      statement.bind_all(patient, meta->content_sha256);
      while (statement.step())
        duplicates.emplace_back(statement.column<std::string>(0), statement.column<std::string>(1));
    } catch (const AppError& error) {
      logger()->warn("import: duplicate check failed job={} kind={}", job.id,
                     error_kind_name(error.kind()));
      return retryable(kBusy);
    }
    for (const auto& [id, stored] : duplicates) {
      if (stored != payload.stored_filename) continue;
      // An earlier run of this job stored it and committed, but did not get to record that.
      const bool thumbnail = thumbnail_wanted(
          extension_text(payload.stored_filename), static_cast<std::int64_t>(meta->declared_length),
          payload.stored_filename, in_memory_limit(), has_keys());
      return complete(id, thumbnail, true);
    }
    if (!duplicates.empty()) return deduplicated(duplicates.front().first);

    const bool reference = meta->source.type == jobs::StagedSource::Type::Reference;
    const fs::path source = jobs::staged_data_path(*meta, staging);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(source, ec);
    if (ec) {
      if (reference) {
        remove_staging();
        return permanent(kSourceUnreadable);
      }
      return permanent(kUploadGone);
    }
    if (size != meta->declared_length) {
      remove_staging();
      return permanent(kChanged);
    }
    if (size == 0) {
      remove_staging();
      return permanent(kEmpty);
    }

    const fs::path originals = jobs::patient_originals_dir(system.data_dir(), patient);
    fs::create_directories(originals, ec);
    if (ec) {
      logger()->warn("import: cannot prepare the patient folder job={} error={}", job.id,
                     ec.message());
      return retryable(kFolder);
    }
    const ImportLimitValues limits = settings.limits->get();
    const jobs::FreeSpaceProbe probe =
        limits.free_space_probe ? limits.free_space_probe : &jobs::system_free_space;
    if (auto refused =
            jobs::ensure_free_disk_space(originals, size, jobs::kImportReserveBytes, probe)) {
      return permanent(*refused);
    }
    context.report_job_progress(0, kProgressTotal);

    std::string run_name = util::new_uuid_v4();
    if (const std::string extension = extension_text(payload.stored_filename); !extension.empty()) {
      run_name += "." + extension;
    }
    const std::vector<std::string> leftovers = earlier_names();
    payload.run_names.push_back(run_name);
    try {
      const std::string text = jobs::import_job_payload_to_record_json(payload);
      auto connection = system.pool().acquire();
      if (auto lost = write_payload_under_lease(connection, text)) {
        logger()->warn("import: this run no longer holds the task; it stored nothing job={}",
                       job.id);
        return *lost;
      }
    } catch (const AppError& error) {
      logger()->warn("import: run name write failed job={} kind={}", job.id,
                     error_kind_name(error.kind()));
      return retryable(kBusy);
    }
    jobs::remove_unreferenced_run_files(system.pool(), system.data_dir(), patient, leftovers);

    const fs::path stored_path = originals / run_name;
    const auto stored =
        store_imported_file(source, stored_path, size, limits.in_memory_limit, settings.keys.get());
    if (const auto* failure = std::get_if<StoreFailure>(&stored)) {
      // The source vanishing or changing will not mend itself; the store and its check may.
      const bool lasting = failure->text == kSourceUnreadable || failure->text == kChanged;
      return JobFailure{lasting, failure->text};
    }
    const StoredImport& result = std::get<StoredImport>(stored);
    if (result.content_sha256 != meta->content_sha256) {
      std::error_code ignored;
      fs::remove(stored_path, ignored);
      remove_staging();
      return permanent(kChanged);
    }
    context.report_job_progress(1, kProgressTotal);

    const std::string document_id = util::new_uuid_v4();
    const std::string now = system.now_text();
    db::NewDocument document;
    document.patient_id = patient;
    document.original_filename = meta->original_filename;
    document.stored_filename = run_name;
    document.file_type = extension_text(run_name);
    document.mime_type = std::string(jobs::mime_type_for_extension(document.file_type));
    document.file_size = static_cast<std::int64_t>(size);
    document.import_date = now;
    document.document_date = document_date(*meta, source, now);

    payload.document_id = document_id;
    bool committed = false;
    try {
      const std::string text = jobs::import_job_payload_to_record_json(payload);
      auto connection = system.pool().acquire();
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      db::document_repository::create(connection, document_id, document, result.content_sha256,
                                      system.clock());
      if (!write_payload_under_lease(connection, text)) {
        transaction.commit();
        committed = true;
      } else {
        transaction.rollback();
      }
    } catch (const AppError& error) {
      std::error_code ignored;
      fs::remove(stored_path, ignored);
      logger()->warn("import: the document row could not be written job={} kind={}", job.id,
                     error_kind_name(error.kind()));
      return jobs::job_failure_from_error(error, std::string(kNotSaved));
    }
    if (!committed) {
      std::error_code ignored;
      fs::remove(stored_path, ignored);
      logger()->warn("import: this run no longer holds the task; it recorded no document job={}",
                     job.id);
      return retryable(kNotSaved);
    }
    context.report_job_progress(2, kProgressTotal);
    return complete(document_id, jobs::is_image_extension(document.file_type) && !result.streamed,
                    false);
  }
};

}  // namespace

JobResult run_import_file_job(const jobs::JobContext& context, const jobs::JobRow& job,
                              const ImportFileJobSettings& settings) {
  jobs::ImportJobPayload payload;
  try {
    payload = jobs::parse_import_job_payload(job.payload);
  } catch (const AppError&) {
    return permanent(kUnreadable);
  }
  if (!job.patient_id) return permanent(kNoPatient);
  const std::string& patient = *job.patient_id;
  if (jobs::has_path_separator_chars(patient) ||
      jobs::has_path_separator_chars(payload.stored_filename) ||
      !jobs::is_canonical_uuid(payload.staging)) {
    return permanent(kInvalid);
  }
  Run run{context,
          context.system(),
          job,
          settings,
          patient,
          std::move(payload),
          job.worker_id.value_or("")};
  if (run.payload.document_id) return run.resume();
  return run.fresh();
}

void register_import_file_job(jobs::JobSystem& system, ImportFileJobSettings settings) {
  system.register_handler(jobs::JobKind::ImportFile,
                          std::make_shared<ImportFileJobHandler>(std::move(settings)));
}

}  // namespace keldrin::import
