#include "keldrin/core/jobs/thumbnail.hpp"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/import_completion.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::jobs {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::thumbnail");
  return logger;
}

constexpr std::string_view kReadSql =
    "SELECT patient_id, stored_filename, thumbnail_filename, thumb_pipeline, edit_generation, "
    "edit_lease_until FROM "
    "documents WHERE id = ?";
constexpr std::string_view kRecordSql =
    "UPDATE documents SET thumbnail_filename = ?, thumb_pipeline = 1, updated_at = ? WHERE id = ? "
    "AND "
    "thumbnail_filename IS NULL AND thumb_pipeline = 0 AND edit_generation = ? AND "
    "(edit_lease_until IS NULL OR "
    "edit_lease_until <= ?)";
constexpr std::string_view kPreviewSql =
    "UPDATE documents SET preview_state = ?1 WHERE id = ?2 AND preview_state = ?3 AND "
    "edit_generation = ?4";

struct Row {
  std::string patient_id;
  std::string stored_filename;
  std::optional<std::string> thumbnail_filename;
  std::int64_t thumb_pipeline = 0;
  std::int64_t edit_generation = 0;
  std::optional<std::string> edit_lease_until;
};

bool create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return !ec;
}

}  // namespace

std::optional<JobFailure> generate_document_thumbnail(JobSystem& system,
                                                      const std::string& document_id,
                                                      const ThumbnailRenderer& render) {
  const std::shared_ptr<void> guard = system.lock_key(document_id);
  std::optional<Row> row;
  try {
    db::with_database_site("thumbnail::read", [&] {
      auto connection = system.pool().acquire();
      auto statement = connection.prepare(kReadSql);
      statement.bind_all(document_id);
      if (statement.step()) {
        row = Row{statement.column<std::string>(0),
                  statement.column<std::string>(1),
                  statement.column<std::optional<std::string>>(2),
                  statement.column<std::int64_t>(3),
                  statement.column<std::int64_t>(4),
                  statement.column<std::optional<std::string>>(5)};
      }
    });
  } catch (const AppError& error) {
    return job_failure_from_error(error, "the database is busy");
  }
  if (!row || row->thumbnail_filename || row->thumb_pipeline != 0) return std::nullopt;
  // An image edit that holds the document now is left to finish; an unreadable lease counts
  // as held.
  if (util::timestamp_after_or_malformed(row->edit_lease_until, system.now_text()))
    return std::nullopt;
  if (has_path_separator_chars(row->patient_id) || has_path_separator_chars(row->stored_filename)) {
    return JobFailure{true, "the document's storage name is invalid"};
  }
  const auto patient_folder = system.data_dir() / "patients" / row->patient_id;
  const auto original = patient_folder / "originals" / row->stored_filename;
  const auto thumbnails = patient_folder / "thumbnails";
  const auto previews = util::patient_previews_dir(system.data_dir(), row->patient_id);
  if (!create_folder(thumbnails))
    return JobFailure{false, "could not prepare the thumbnail folder"};
  if (!create_folder(previews)) return JobFailure{false, "could not prepare the preview folder"};

  ThumbnailPictures pictures;
  try {
    pictures = render(original, thumbnails, previews, row->stored_filename, system.file_keys());
  } catch (const AppError& error) {
    log()->warn("thumbnail generation failed document={} class={}", document_id,
                app_error_kind(error));
    return job_failure_from_error(error, "thumbnail generation failed");
  } catch (const std::exception&) {
    return JobFailure{false, "thumbnail generation failed"};
  }
  std::optional<std::int64_t> preview_state;
  if (std::holds_alternative<std::string>(pictures.preview)) preview_state = 1;
  if (std::holds_alternative<NoPreviewNeeded>(pictures.preview)) preview_state = 2;
  if (const auto* failed = std::get_if<AppError>(&pictures.preview)) {
    log()->warn("preview generation failed; the backfill retries it document={} class={}",
                document_id, app_error_kind(*failed));
  }

  std::int64_t recorded = 0;
  try {
    db::with_database_site("thumbnail::record", [&] {
      const std::string now = system.now_text();
      auto connection = system.pool().acquire();
      recorded = connection.execute(kRecordSql, pictures.thumbnail_filename, now, document_id,
                                    row->edit_generation, now);
    });
  } catch (const AppError& error) {
    return job_failure_from_error(error, "the database is busy");
  }
  if (recorded > 0) {
    if (preview_state) {
      try {
        db::with_database_site("thumbnail::preview_state", [&] {
          auto connection = system.pool().acquire();
          connection.execute(kPreviewSql, *preview_state, document_id, std::int64_t{0},
                             row->edit_generation);
        });
      } catch (const AppError& error) {
        log()->warn("preview state not settled; the backfill retries it document={} class={}",
                    document_id, app_error_kind(error));
      }
    }
    return std::nullopt;
  }
  // Nothing recorded: when the document was deleted meanwhile, its new pictures go too.
  try {
    db::DatabaseSiteScope scope;
    auto connection = system.pool().acquire();
    if (connection.query_optional<std::int64_t>("SELECT 1 FROM documents WHERE id = ?",
                                                document_id)) {
      return std::nullopt;
    }
  } catch (const AppError&) {
    return std::nullopt;
  }
  ::unlink((thumbnails / pictures.thumbnail_filename).c_str());
  util::remove_document_preview(system.data_dir(), row->patient_id, row->stored_filename);
  return std::nullopt;
}

JobResult run_thumbnail_job(JobSystem& system, const std::string& payload_text,
                            const ThumbnailRenderer& render) {
  ThumbnailJobPayload payload;
  try {
    payload = parse_thumbnail_job_payload(payload_text);
  } catch (const AppError&) {
    return JobFailure{true, "the job description is unreadable"};
  }
  if (payload.backfill) {
    if (auto service = system.backfill_service()) {
      service->backfill_thumbnails();
    } else {
      log()->debug("thumbnail backfill: no service attached; skipped");
    }
    return JobOutcome{};
  }
  if (!payload.document_id) return JobFailure{true, "the job names no document"};
  if (auto failure = generate_document_thumbnail(system, *payload.document_id, render))
    return *failure;
  return JobOutcome{payload.document_id, std::nullopt};
}

JobResult ThumbnailJobHandler::run(const JobContext& context, const JobRow& job) {
  return run_thumbnail_job(context.system(), job.payload, render_);
}

}  // namespace keldrin::jobs
