#include "keldrin/core/jobs/jobs_accepted.hpp"

#include <spdlog/spdlog.h>

#include "jobs/job_sql.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::jobs {

// `joinedJobIds` is left out when no job was joined, so an answer of the caller's own jobs
// reads the same to a client that knows nothing of joining.
KELDRIN_JSON_RECORD(JobsAccepted, "JobsAccepted", req("jobIds", &JobsAccepted::job_ids),
                    def_skip("joinedJobIds", &JobsAccepted::joined_job_ids))

std::string jobs_accepted_to_json(const JobsAccepted& accepted) {
  return json::to_json_text(accepted);
}

JobsAccepted build_jobs_accepted(db::Pool& pool, std::span<const std::string> job_ids,
                                 std::string_view caller_user_id) noexcept {
  JobsAccepted accepted;
  try {
    accepted.job_ids.assign(job_ids.begin(), job_ids.end());
  } catch (const std::exception&) {
    return accepted;
  }
  if (job_ids.empty()) return accepted;
  try {
    std::vector<JobRow> rows;
    db::with_database_site("jobs_accepted::owners", [&] {
      auto connection = pool.acquire();
      db::for_each_id_chunk<std::string>(
          job_ids, [&](std::span<const std::string> chunk, std::string_view marks) {
            db::Statement statement =
                connection.prepare("SELECT " + std::string(kJobColumns) +
                                   " FROM jobs WHERE id IN (" + std::string(marks) + ")");
            int index = 0;
            for (const std::string& id : chunk) statement.bind(++index, id);
            for (JobRow& row : read_job_rows(statement)) rows.push_back(std::move(row));
          });
    });
    accepted.joined_job_ids = joined_job_ids(rows, job_ids, caller_user_id);
  } catch (const AppError& error) {
    static const auto logger = util::get_logger("keldrin_core::jobs::import_answers");
    logger->warn(
        "an import answer could not read its jobs' owners; it is sent without the joined marks "
        "class={} jobs={}",
        app_error_kind(error), job_ids.size());
    accepted.joined_job_ids.clear();
  } catch (const std::exception&) {
    accepted.joined_job_ids.clear();
  }
  return accepted;
}

}  // namespace keldrin::jobs
