#pragma once
// Import job creation: each staged file becomes either a done "deduplicated" record (the
// patient already has a document with these bytes) or an import_file job under the
// idempotency key of patient and content, so that repeated requests for the same bytes
// join one job. Also the clean-up of stored files that no document refers to.
//
// Safe from any thread; the correctness of concurrent creators rests on the jobs table's
// UNIQUE idempotency key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/jobs/staging.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::jobs {

class JobSystem;

struct ImportJobRequest {
  std::string patient_id;
  std::vector<std::string> node_ids;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> batch_id;
  bool skip_smart_tags = false;
};

struct ImportJobPayload {
  std::string staging;
  std::string dest;
  std::string stored_filename;
  std::vector<std::string> node_ids;
  bool skip_smart_tags = false;
  std::optional<std::string> batch_id;
  std::optional<std::uint32_t> file_index;
  std::optional<std::string> document_id;
  std::vector<std::string> run_names;
};

struct CreatedImportJob {
  std::string job_id;
  std::optional<std::string> result_document_id;
  bool deduplicated = false;
};

// Keys in byte order of their names (the creator's form); documentId and runNames only
// when present.
std::string import_job_payload_to_json(const ImportJobPayload& payload);
// Keys in record order (the import-file job's rewrite).
std::string import_job_payload_to_record_json(const ImportJobPayload& payload);
// Keys in any order; staging, dest and storedFilename required; unknown keys skipped.
// Throws ValidationError on anything else.
ImportJobPayload parse_import_job_payload(std::string_view text);

// Decides the fate of one staged file. The digest in `meta` is checked against the staged
// bytes before it may make the file a duplicate: a caller's digest alone never stands in
// for a document the file was never compared with.
CreatedImportJob create_import_job(std::optional<std::uint32_t> file_index, JobSystem& system,
                                   const std::string& staging_id, const StagedMeta& meta,
                                   const ImportJobRequest& request);

// Records the file as a finished "deduplicated" job under `job_id` whose result is the
// patient's document that already holds these bytes, and removes the staging folder. The caller
// must know the bytes are the document's: create_import_job compares them first; a recovered
// upload whose data is gone relies on the digest the host recorded when it received the data
// (and takes its staging id as the job id, so a repeated recovery finds this job). Throws
// Conflict "duplicate job" when the id is taken.
CreatedImportJob record_duplicate_import(std::optional<std::uint32_t> file_index, JobSystem& system,
                                         const std::string& job_id, const std::string& staging_id,
                                         const std::string& document_id,
                                         const ImportJobRequest& request);

// A file name usable as one path component: not empty, no "/", "\" or ":", not only dots,
// not a reserved device name.
bool has_path_separator_chars(std::string_view name) noexcept;

// Deletes the original and thumbnail of each stored name that no document of the patient
// uses; answers (originals removed, thumbnails removed). Never fails.
std::pair<std::uint64_t, std::uint64_t> remove_unreferenced_run_files(
    db::Pool& pool, const std::filesystem::path& data_dir, std::string_view patient_id,
    std::span<const std::string> names) noexcept;

}  // namespace keldrin::jobs
