#include "keldrin/core/jobs/import_jobs.hpp"

#include "keldrin/core/util/sha256.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::jobs {

namespace payload_forms {

// The creator's form: keys in byte order of their names.
struct Sorted {
  std::optional<std::string> batch_id;
  std::string dest;
  std::optional<std::string> document_id;
  std::optional<std::uint32_t> file_index;
  std::vector<std::string> node_ids;
  std::vector<std::string> run_names;
  bool skip_smart_tags = false;
  std::string staging;
  std::string stored_filename;
};
KELDRIN_JSON_RECORD(Sorted, "ImportJobPayload", opt("batchId", &Sorted::batch_id),
                    req("dest", &Sorted::dest), opt_skip("documentId", &Sorted::document_id),
                    opt("fileIndex", &Sorted::file_index), req("nodeIds", &Sorted::node_ids),
                    def_skip("runNames", &Sorted::run_names),
                    req("skipSmartTags", &Sorted::skip_smart_tags),
                    req("staging", &Sorted::staging),
                    req("storedFilename", &Sorted::stored_filename))

// The record order, which the reader also follows for its required keys.
struct Ordered {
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
KELDRIN_JSON_RECORD(Ordered, "ImportJobPayload", req("staging", &Ordered::staging),
                    req("dest", &Ordered::dest), req("storedFilename", &Ordered::stored_filename),
                    def("nodeIds", &Ordered::node_ids),
                    def("skipSmartTags", &Ordered::skip_smart_tags, false),
                    opt("batchId", &Ordered::batch_id), opt("fileIndex", &Ordered::file_index),
                    opt_skip("documentId", &Ordered::document_id),
                    def_skip("runNames", &Ordered::run_names))

// The payload of a duplicate record: batch and position only, both always written.
struct Duplicate {
  std::optional<std::string> batch_id;
  std::optional<std::uint32_t> file_index;
};
KELDRIN_JSON_RECORD(Duplicate, "DuplicateImportPayload", opt("batchId", &Duplicate::batch_id),
                    opt("fileIndex", &Duplicate::file_index))

}  // namespace payload_forms

namespace {

const std::shared_ptr<spdlog::logger>& import_log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::import");
  return logger;
}

constexpr std::string_view kDuplicateDetails =
    "import deduplicated: identical content is already stored as this document";

std::optional<std::string> user_name_of(db::Pool& pool, const std::string& user_id) {
  try {
    auto connection = pool.acquire();
    return connection
        .query_optional<std::optional<std::string>>("SELECT username FROM users WHERE id = ?",
                                                    user_id)
        .value_or(std::nullopt);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string import_job_payload_to_json(const ImportJobPayload& p) {
  return json::to_json_text(payload_forms::Sorted{p.batch_id, p.dest, p.document_id, p.file_index,
                                                  p.node_ids, p.run_names, p.skip_smart_tags,
                                                  p.staging, p.stored_filename});
}

std::string import_job_payload_to_record_json(const ImportJobPayload& p) {
  return json::to_json_text(payload_forms::Ordered{p.staging, p.dest, p.stored_filename, p.node_ids,
                                                   p.skip_smart_tags, p.batch_id, p.file_index,
                                                   p.document_id, p.run_names});
}

ImportJobPayload parse_import_job_payload(std::string_view text) {
  payload_forms::Ordered o = json::from_json_text<payload_forms::Ordered>(text);
  return ImportJobPayload{
      std::move(o.staging),  std::move(o.dest),        std::move(o.stored_filename),
      std::move(o.node_ids), o.skip_smart_tags,        std::move(o.batch_id),
      o.file_index,          std::move(o.document_id), std::move(o.run_names)};
}

CreatedImportJob create_import_job(std::optional<std::uint32_t> file_index, JobSystem& system,
                                   const std::string& staging_id, const StagedMeta& meta,
                                   const ImportJobRequest& request) {
  const std::string key = util::sha256_hex_of_pair(request.patient_id, meta.content_sha256);
  const std::filesystem::path staging_folder = upload_temp_dir(system.data_dir(), staging_id);

  if (auto existing =
          find_document_by_content_hash(system.pool(), request.patient_id, meta.content_sha256)) {
    // The digest came with the file; before it may stand for an existing document, the
    // staged bytes must really have it.
    FileDigest actual;
    try {
      actual = hash_file_sha256(staged_data_path(meta, staging_folder));
    } catch (const platform::OsError& error) {
      throw AppError::io("read staged file: " + io_error_kind_text(error.code()));
    }
    if (actual.sha256 != meta.content_sha256) {
      throw AppError::validation("the file does not match its content digest; send it again");
    }
    NewJob job;
    job.kind = JobKind::ImportFile;
    job.payload = json::to_json_text(payload_forms::Duplicate{request.batch_id, file_index});
    job.owner_user_id = request.owner_user_id;
    job.patient_id = request.patient_id;
    auto row = insert_job(system.pool(), util::new_uuid_v4(), job, JobState::Done, *existing,
                          std::string("deduplicated"), system.clock());
    if (!row) throw AppError::conflict("duplicate job");
    system.progress()->send(job_from_row_fields(*row));
    remove_upload_temp(system.data_dir(), staging_id);
    if (row->outcome == "deduplicated") {
      try {
        audit::NewAuditEntry entry;
        entry.action = "import";
        entry.entity_type = "document";
        entry.entity_id = *existing;
        entry.patient_id = request.patient_id;
        entry.user_id = request.owner_user_id;
        if (request.owner_user_id)
          entry.username = user_name_of(system.pool(), *request.owner_user_id);
        entry.details = std::string(kDuplicateDetails);
        audit::log_action(system.pool(), entry);
      } catch (const AppError&) {
        // The duplicate is recorded in the job row; the audit line is informative.
      }
    }
    return CreatedImportJob{row->id, row->result_document_id, true};
  }

  std::string stored_name = util::new_uuid_v4();
  if (const std::string extension = util::lowercase_extension(meta.original_filename);
      !extension.empty()) {
    stored_name += "." + extension;
  }
  ImportJobPayload payload;
  payload.staging = staging_id;
  payload.dest = "patients/" + request.patient_id + "/originals/" + stored_name;
  payload.stored_filename = stored_name;
  payload.node_ids = request.node_ids;
  payload.skip_smart_tags = request.skip_smart_tags;
  payload.batch_id = request.batch_id;
  payload.file_index = file_index;

  NewJob job;
  job.kind = JobKind::ImportFile;
  job.payload = import_job_payload_to_json(payload);
  job.progress_total = 3;
  job.idempotency_key = key;
  job.owner_user_id = request.owner_user_id;
  job.patient_id = request.patient_id;
  job.revive = RevivePolicy::IfFinished;
  CreatedJob created = create_job(system.pool(), staging_id, job, system.clock());

  bool keep_folder = false;
  if (created.fresh) {
    try {
      const json::Value stored = json::parse(created.row.payload);
      const json::Value* staging =
          stored.type() == json::Type::Object ? stored.find("staging") : nullptr;
      keep_folder = staging != nullptr && staging->type() == json::Type::String &&
                    staging->as_string() == staging_id;
    } catch (const AppError&) {
      keep_folder = false;
    }
  }
  if (!keep_folder)
    remove_upload_temp(system.data_dir(), staging_id);  // that job reads its own folder

  if (created.fresh) {
    system.progress()->send(job_from_row_fields(created.row));
    system.wake().notify_all();
  }
  return CreatedImportJob{created.row.id, created.row.result_document_id,
                          created.row.outcome == "deduplicated"};
}

bool has_path_separator_chars(std::string_view name) noexcept {
  return util::has_path_separator_chars(name);
}

std::pair<std::uint64_t, std::uint64_t> remove_unreferenced_run_files(
    db::Pool& pool, const std::filesystem::path& data_dir, std::string_view patient_id,
    std::span<const std::string> names) noexcept {
  std::uint64_t originals = 0;
  std::uint64_t thumbnails = 0;
  std::uint64_t unchecked = 0;
  if (has_path_separator_chars(patient_id)) return {0, 0};
  try {
    const std::filesystem::path folder = data_dir / "patients" / std::string(patient_id);
    for (const std::string& name : names) {
      if (has_path_separator_chars(name)) continue;
      try {
        auto connection = pool.acquire();
        if (connection.query_optional<std::int64_t>(
                "SELECT 1 FROM documents WHERE patient_id = ? AND stored_filename = ?", patient_id,
                name)) {
          continue;  // a document uses it
        }
      } catch (const AppError&) {
        ++unchecked;
        continue;
      }
      if (::unlink((folder / "originals" / name).c_str()) == 0) ++originals;
      const auto dot = name.rfind('.');
      const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
      if (::unlink((folder / "thumbnails" / (stem + "_thumb.jpg")).c_str()) == 0) ++thumbnails;
    }
    if (unchecked > 0) {
      import_log()->warn(
          "import job cleanup: stored names could not be checked against the documents and were "
          "kept unchecked={}",
          unchecked);
    }
  } catch (const std::exception&) {
    // Counting what was removed is all that is asked; what stays is found again later.
  }
  return {originals, thumbnails};
}

}  // namespace keldrin::jobs
