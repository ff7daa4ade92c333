#pragma once
// The follow-up of a successful import run, once the document is stored: the staging folder
// removed, the thumbnail job queued, the picked taxonomy nodes added and the smart tags
// brought up to date, in that order. A step's failure is logged; database, I/O, conflict and
// not-found failures of the taxonomy and smart-tag steps make the run retryable, the rest
// leave the document with what earlier steps gave it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/job_system.hpp"

namespace keldrin::jobs {

// The payload of a generate_thumbnail job.
struct ThumbnailJobPayload {
  std::optional<std::string> document_id;
  bool backfill = false;
};
std::string thumbnail_job_payload_to_json(const ThumbnailJobPayload& payload);
ThumbnailJobPayload parse_thumbnail_job_payload(std::string_view text);

JobResult finish_import_file_job(JobSystem& system, const JobRow& job,
                                 const ImportJobPayload& payload, const std::string& patient_id,
                                 const std::string& document_id, bool queue_thumbnail,
                                 bool existing_document);

// "thumb:{document}", 3 attempts, revived when finished.
void enqueue_thumbnail_job(JobSystem& system, const std::string& document_id,
                           const std::string& patient_id,
                           const std::optional<std::string>& owner_user_id);

// Adds the picked nodes that can tag a document (known, not a root, document scope) to the
// document's nodes; never removes one.
void assign_picked_taxonomy_nodes(db::Pool& pool, const std::string& document_id,
                                  std::span<const std::string> picked);

}  // namespace keldrin::jobs
