#include "keldrin/core/jobs/import_completion.hpp"

#include <algorithm>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::jobs {

// Read in its declaration order (the order of the positional form); written with its keys in
// byte order, "backfill" first, both always present, as the job rows have always held it.
KELDRIN_JSON_RECORD(ThumbnailJobPayload, "ThumbnailJobPayload",
                    opt("documentId", &ThumbnailJobPayload::document_id),
                    def("backfill", &ThumbnailJobPayload::backfill, false))

struct WrittenThumbnailJobPayload {
  bool backfill = false;
  std::optional<std::string> document_id;
};
KELDRIN_JSON_RECORD(WrittenThumbnailJobPayload, "ThumbnailJobPayload",
                    req("backfill", &WrittenThumbnailJobPayload::backfill),
                    opt("documentId", &WrittenThumbnailJobPayload::document_id))

namespace {

// Picked ids per statement: far below SQLite's variable limit, and a pick list is small.
constexpr std::size_t kNodeChunk = 400;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::import");
  return logger;
}

bool retryable(const AppError& error) {
  const ErrorKind kind = error.kind();
  return kind == ErrorKind::NotFound || kind == ErrorKind::DatabaseError ||
         kind == ErrorKind::IoError || kind == ErrorKind::Conflict;
}

}  // namespace

std::string thumbnail_job_payload_to_json(const ThumbnailJobPayload& payload) {
  return json::to_json_text(WrittenThumbnailJobPayload{payload.backfill, payload.document_id});
}
ThumbnailJobPayload parse_thumbnail_job_payload(std::string_view text) {
  return json::read_record_from_text<ThumbnailJobPayload>(text);
}

void enqueue_thumbnail_job(JobSystem& system, const std::string& document_id,
                           const std::string& patient_id,
                           const std::optional<std::string>& owner_user_id) {
  NewJob job;
  job.kind = JobKind::GenerateThumbnail;
  job.payload = thumbnail_job_payload_to_json(ThumbnailJobPayload{document_id, false});
  job.max_attempts = 3;
  job.idempotency_key = "thumb:" + document_id;
  job.owner_user_id = owner_user_id;
  job.patient_id = patient_id;
  job.revive = RevivePolicy::IfFinished;
  enqueue_job(system, job);
}

void assign_picked_taxonomy_nodes(db::Pool& pool, const std::string& document_id,
                                  std::span<const std::string> picked) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& id : picked) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  const std::size_t repeated = picked.size() - distinct.size();
  std::unordered_set<std::string> accepted;
  db::with_database_site("import::picked_nodes", [&] {
    auto connection = pool.acquire();
    db::for_each_id_chunk<std::string>(
        distinct,
        [&](std::span<const std::string> chunk, std::string_view marks) {
          auto statement = connection.prepare("SELECT id FROM taxonomy_nodes WHERE id IN (" +
                                              std::string(marks) +
                                              ") AND parent_id IS NOT NULL AND scope = 'document'");
          int index = 0;
          for (const std::string& id : chunk) statement.bind(++index, id);
          while (statement.step()) accepted.insert(statement.column<std::string>(0));
        },
        kNodeChunk);
  });
  const std::size_t left_out = distinct.size() - std::min(distinct.size(), accepted.size());
  if (left_out > 0 || repeated > 0) {
    log()->warn(
        "import: picked tags that cannot tag a document were left out document={} picked={} "
        "repeated={} left_out={}",
        document_id, picked.size(), repeated, left_out);
  }
  std::vector<std::string> kept;
  for (const std::string& id : distinct) {
    if (accepted.contains(id)) kept.push_back(id);
  }
  if (kept.empty()) return;
  const auto current = db::taxonomy_tagging_repository::get_document_nodes(pool, document_id);
  std::vector<std::string> nodes = current.items;
  const std::size_t before = nodes.size();
  for (const std::string& id : kept) {
    if (std::find(current.items.begin(), current.items.end(), id) == current.items.end())
      nodes.push_back(id);
  }
  if (nodes.size() == before) return;
  db::taxonomy_tagging_repository::set_document_nodes(pool, document_id, nodes, current.version);
}

JobResult finish_import_file_job(JobSystem& system, const JobRow& job,
                                 const ImportJobPayload& payload, const std::string& patient_id,
                                 const std::string& document_id, bool queue_thumbnail,
                                 bool existing_document) {
  remove_upload_temp(system.data_dir(), payload.staging);

  if (queue_thumbnail) {
    bool known = false;
    if (existing_document) {
      try {
        known = find_job_by_idempotency_key(system.pool(), "thumb:" + document_id).has_value();
      } catch (const AppError&) {
        known = false;  // queueing again is harmless: the key joins an existing job
      }
    }
    if (!known) {
      try {
        enqueue_thumbnail_job(system, document_id, patient_id, job.owner_user_id);
      } catch (const AppError& error) {
        log()->warn("import: the thumbnail could not be queued document={} class={}", document_id,
                    app_error_kind(error));
      }
    }
  }

  if (!payload.node_ids.empty()) {
    try {
      assign_picked_taxonomy_nodes(system.pool(), document_id, payload.node_ids);
    } catch (const AppError& error) {
      log()->warn("import: taxonomy assignment failed document={} class={}", document_id,
                  app_error_kind(error));
      if (retryable(error)) return JobFailure{false, "taxonomy assignment failed"};
    }
  }

  if (!payload.skip_smart_tags) {
    try {
      if (existing_document) {
        db::tag_repository::refresh_smart_tags_if_latest(system.pool(), patient_id, document_id);
      } else {
        const std::string ids[] = {document_id};
        db::tag_repository::refresh_smart_tags(system.pool(), patient_id, ids);
      }
    } catch (const AppError& error) {
      log()->warn("import: smart-tag assignment failed document={} class={}", document_id,
                  app_error_kind(error));
      if (retryable(error)) return JobFailure{false, "smart tag assignment failed"};
    }
  }
  return JobOutcome{document_id, std::string("created")};
}

}  // namespace keldrin::jobs
