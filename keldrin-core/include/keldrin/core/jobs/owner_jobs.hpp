#pragma once
// The listing of one owner's jobs that the interface polls: the live ones, or the live ones
// with those that finished within the last day, newest first. An owner may have a very long
// history, so every read is bounded by the page size or the count cap, whatever the history
// holds; the answer equals that of one unbounded statement with the same order and limit.
//
// Read-only; safe from any thread. Throws DatabaseError.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::jobs {

// The most jobs one listing answers.
inline constexpr std::int64_t kOwnerListLimit = 200;
// Where counting stops, and how many older jobs the window scan may visit.
inline constexpr std::int64_t kOwnerListCountCap = 400;
// Jobs finished this recently still show beside the live ones.
inline constexpr std::chrono::seconds kOwnerListRecentWindow{86'400};

// `owner` absent lists the jobs queued by nobody. With `active_only` only queued and running
// jobs; else also those finished (or, never started, created) within the recent window.
// Ordered by created_at descending, then rowid descending.
std::vector<ListedJobRow> list_jobs_for_owner(db::Pool& pool,
                                              const std::optional<std::string>& owner,
                                              bool active_only,
                                              const util::Clock& clock = util::system_clock());

}  // namespace keldrin::jobs
