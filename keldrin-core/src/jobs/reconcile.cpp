#include "keldrin/core/jobs/reconcile.hpp"

#include <spdlog/spdlog.h>

#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/jobs/upload_handoff.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::jobs {
namespace {

// Younger folders may belong to an import door that staged a file and has not created its
// job yet.
constexpr std::chrono::seconds kMinimumStagingAge{600};
constexpr std::string_view kCannotReadJobs = "the reconciliation could not read the job list";

constexpr std::string_view kCandidatesSql =
    "SELECT id, patient_id, payload FROM jobs WHERE kind = 'import_file' AND (state = 'failed' OR "
    "(state = "
    "'running' AND (lease_until IS NULL OR lease_until < ?)))";
constexpr std::string_view kLiveSql =
    "SELECT payload FROM jobs WHERE kind = 'import_file' AND state IN ('queued', 'running')";

struct Candidate {
  std::optional<std::string> patient_id;
  std::string payload;
};

}  // namespace

std::uint64_t sweep_staging_folders(const std::filesystem::path& folder,
                                    const std::set<std::string>& keep,
                                    std::chrono::system_clock::time_point reference,
                                    bool skip) noexcept {
  if (skip) return 0;
  std::uint64_t removed = 0;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) return 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (keep.contains(name)) continue;
      std::error_code time_error;
      const auto written = std::filesystem::last_write_time(it->path(), time_error);
      if (time_error) continue;
      const auto written_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::filesystem::file_time_type::clock::to_sys(written));
      if (written_at > reference) continue;
      if (std::chrono::floor<std::chrono::seconds>(reference - written_at) < kMinimumStagingAge)
        continue;
      try {
        platform::remove_tree_no_follow(it->path());
        ++removed;
      } catch (const AppError&) {
        // Kept for the next run.
      }
    }
  } catch (const std::exception&) {
  }
  return removed;
}

void active_staging_names(const std::vector<std::string>& payloads, std::set<std::string>& names) {
  for (const std::string& payload : payloads) {
    try {
      names.insert(parse_import_job_payload(payload).staging);
    } catch (const AppError& error) {
      if (error.kind() != ErrorKind::ValidationError) throw;
    }
  }
}

JobResult reconcile_import_orphans(const JobContext& context, ReconciliationReport* out) {
  JobSystem& system = context.system();
  ReconciliationReport report;
  const auto reference = std::chrono::system_clock::time_point(system.clock()().time_since_epoch());
  const std::string now = system.now_text();
  std::set<std::string> keep;
  try {
    std::vector<Candidate> candidates;
    db::with_database_site("reconcile::candidates", [&] {
      auto connection = system.pool().acquire();
      auto statement = connection.prepare(kCandidatesSql);
      statement.bind_all(now);
      while (statement.step()) {
        candidates.push_back(
            {statement.column<std::optional<std::string>>(1), statement.column<std::string>(2)});
      }
    });
    for (const Candidate& candidate : candidates) {
      if (!candidate.patient_id) continue;
      ImportJobPayload payload;
      try {
        payload = parse_import_job_payload(candidate.payload);
      } catch (const AppError&) {
        continue;
      }
      std::vector<std::string> names{payload.stored_filename};
      names.insert(names.end(), payload.run_names.begin(), payload.run_names.end());
      const auto [originals, thumbnails] = remove_unreferenced_run_files(
          system.pool(), system.data_dir(), *candidate.patient_id, names);
      report.orphan_originals += originals;
      report.orphan_thumbnails += thumbnails;
    }

    const HandoffScan scan = scan_upload_handoffs(system.data_dir(), util::now_epoch_ms());
    report.unreadable_sessions = scan.unreadable_session_ids.size();
    report.quarantined_sessions = scan.quarantined_count;
    report.staging_sweep_skipped = scan.degraded;
    keep = scan.protected_staging_ids;

    std::vector<std::string> live_payloads;
    db::with_database_site("reconcile::live_jobs", [&] {
      auto connection = system.pool().acquire();
      auto statement = connection.prepare(kLiveSql);
      while (statement.step()) live_payloads.push_back(statement.column<std::string>(0));
    });
    active_staging_names(live_payloads, keep);
    report.staging_folders = sweep_staging_folders(job_staging_root(system.data_dir()), keep,
                                                   reference, report.staging_sweep_skipped);
    report.expired_sessions = sweep_upload_sessions_except(system.data_dir(), util::now_epoch_ms(),
                                                           scan.unreadable_session_ids);
  } catch (const AppError& error) {
    return job_failure_from_error(error, std::string(kCannotReadJobs));
  }
  static const auto logger = util::get_logger("keldrin_core::jobs::reconcile");
  logger->info(
      "orphan reconciliation finished orphan_originals={} orphan_thumbnails={} staging_folders={} "
      "expired_sessions={} unreadable_sessions={} quarantined_sessions={} staging_sweep_skipped={}",
      report.orphan_originals, report.orphan_thumbnails, report.staging_folders,
      report.expired_sessions, report.unreadable_sessions, report.quarantined_sessions,
      report.staging_sweep_skipped);
  if (out != nullptr) *out = report;
  return JobOutcome{};
}

JobResult ReconcileOrphansHandler::run(const JobContext& context, const JobRow&) {
  return reconcile_import_orphans(context);
}

}  // namespace keldrin::jobs
