#pragma once
// Background jobs as callers see them, and who asks about them.

#include <cstdint>
#include <optional>
#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct Job {
  std::string id;
  std::string kind;   // stored kind text, e.g. "import_file"
  std::string state;  // stored state text, e.g. "queued"
  std::int64_t progress_done = 0;
  std::optional<std::int64_t> progress_total;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> patient_id;
  std::optional<std::string> result_document_id;
  std::optional<std::string> outcome;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> batch_id;
  std::optional<std::uint32_t> file_index;
};
// Described in jobs/job_records.cpp: 16 keys in member order, absent values as null.
KELDRIN_JSON_DECLARE(Job)

// Built by the calling layer from the caller's session.
struct JobCaller {
  std::optional<std::string> user_id;
  bool sees_all_jobs = false;  // may act on every user's jobs
};

}  // namespace keldrin::records
