#pragma once
// The body of every import_file job: one staged upload becomes one stored, verified document
// of a patient, or is recognised as bytes the patient already has, or (after an earlier run
// committed the row) is finished from where that run stopped. Every attempt may be cut off
// anywhere; the run name is written into the job's payload under the lease before any byte
// is stored, so a later attempt can delete what an interrupted one left, and the document row
// commits in one transaction with the payload that names it.
//
// Blocking (file, database and picture work on the calling worker thread); holds no state of
// its own, so several workers may run it at once.
#include <cstdint>
#include <memory>
#include <mutex>

#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::import {

// Files below this many bytes are read whole, checked and stored in memory; others stream.
inline constexpr std::uint64_t kImportInMemoryLimit = 268'435'456;

struct ImportLimitValues {
  jobs::FreeSpaceProbe free_space_probe;  // empty: the volume's real free space
  std::uint64_t in_memory_limit = kImportInMemoryLimit;
};

// Read once per decision, so a change by the service never splits one decision in two.
class ImportLimits {
 public:
  ImportLimits() = default;
  explicit ImportLimits(ImportLimitValues values) : values_(std::move(values)) {}
  ImportLimitValues get() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  void set(ImportLimitValues values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
  }

 private:
  mutable std::mutex mutex_;
  ImportLimitValues values_;
};

struct ImportFileJobSettings {
  // The vault's file keys; none when stored files are kept in plain.
  std::shared_ptr<const storage::FileKeySet> keys;
  std::shared_ptr<ImportLimits> limits = std::make_shared<ImportLimits>();
};

jobs::JobResult run_import_file_job(const jobs::JobContext& context, const jobs::JobRow& job,
                                    const ImportFileJobSettings& settings);

class ImportFileJobHandler : public jobs::JobHandler {
 public:
  explicit ImportFileJobHandler(ImportFileJobSettings settings) : settings_(std::move(settings)) {}
  jobs::JobResult run(const jobs::JobContext& context, const jobs::JobRow& job) override {
    return run_import_file_job(context, job, settings_);
  }

 private:
  ImportFileJobSettings settings_;
};

// Makes the handler the body of kind import_file in this job system.
void register_import_file_job(jobs::JobSystem& system, ImportFileJobSettings settings);

}  // namespace keldrin::import
