#pragma once
// Clearing the upload staging folder of entries that no live import job names and that nobody
// has written for ten minutes. Run by the orphan reconciliation of import jobs on a blocking
// worker; it never fails, so the reconciliation goes on whatever the folder holds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace keldrin::import {

// An upload is written in one go and its job is queued at once; ten minutes without a write
// means neither the upload nor a job will come back for it.
inline constexpr std::chrono::seconds kStaleStagingAge{600};

struct StaleSweepRequest {
  std::filesystem::path folder;  // data folder / ".upload-tmp" / "jobs"
  std::set<std::string> keep;    // entry names of queued and running import jobs (exact)
  std::chrono::system_clock::time_point now;
  bool skip = false;
};

// Removes every stale folder entry with what it holds, and answers how many went. Plain files
// and links are left alone; an entry written after `now` is young. Every failure is swallowed.
std::uint64_t sweep_stale_staging(const StaleSweepRequest& request) noexcept;

}  // namespace keldrin::import
