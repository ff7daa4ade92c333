#pragma once
// The host's answer to an asynchronous import: the job of each accepted file and which of
// them the caller joined instead of created (owned by nobody or by another user).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::db {
class Pool;
}

namespace keldrin::jobs {

struct JobsAccepted {
  std::vector<std::string> job_ids;
  std::vector<std::string> joined_job_ids;
};

std::string jobs_accepted_to_json(const JobsAccepted& accepted);

// Reads the owners of the listed jobs (500 ids per statement). Never fails: when the read
// fails the answer carries no joined marks and a warning says so.
JobsAccepted build_jobs_accepted(db::Pool& pool, std::span<const std::string> job_ids,
                                 std::string_view caller_user_id) noexcept;

}  // namespace keldrin::jobs
