#pragma once
// The orphan reconciliation: the body of the reconcile_orphans job. It deletes what
// interrupted imports and uploads left behind: stored originals and thumbnails of failed or
// abandoned import jobs that no document names, staging folders that no live job or pending
// upload handoff needs and that are older than ten minutes, and upload sessions whose time
// has run out. It changes no job or document row.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/jobs/job_system.hpp"

namespace keldrin::jobs {

struct ReconciliationReport {
  std::uint64_t orphan_originals = 0;
  std::uint64_t orphan_thumbnails = 0;
  std::uint64_t staging_folders = 0;
  std::uint64_t expired_sessions = 0;
  std::uint64_t unreadable_sessions = 0;
  std::uint64_t quarantined_sessions = 0;
  bool staging_sweep_skipped = false;
};

// Removes the entries of `folder` that are not in `keep` and were last written more than
// 599 whole seconds before `reference`; answers the count. Never fails; with `skip` it does
// nothing.
std::uint64_t sweep_staging_folders(const std::filesystem::path& folder,
                                    const std::set<std::string>& keep,
                                    std::chrono::system_clock::time_point reference,
                                    bool skip) noexcept;

// Adds to `names` the staging value of every payload (of a queued or running import job)
// that parses. A payload that does not parse protects nothing and is passed over quietly:
// one damaged job row must not stop the sweep from keeping the others' staged files.
void active_staging_names(const std::vector<std::string>& payloads, std::set<std::string>& names);

// The run; `report` (when given) receives what was done.
JobResult reconcile_import_orphans(const JobContext& context,
                                   ReconciliationReport* report = nullptr);

class ReconcileOrphansHandler : public JobHandler {
 public:
  JobResult run(const JobContext& context, const JobRow& job) override;
};

}  // namespace keldrin::jobs
