#pragma once
// Reading whole job rows from a statement, shared by the repository, the runner and the
// waits. Private to the jobs module.

#include <string_view>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/jobs/job_records.hpp"

namespace keldrin::jobs {

inline std::vector<JobRow> read_job_rows(db::Statement& statement) {
  std::vector<JobRow> rows;
  for (const db::ResultRow& row : db::read_result_rows(statement))
    rows.push_back(job_from_row(row));
  return rows;
}

template <class... A>
std::vector<JobRow> query_job_rows(db::Connection& connection, std::string_view sql,
                                   const A&... args) {
  db::Statement statement = connection.prepare(sql);
  statement.bind_all(args...);
  return read_job_rows(statement);
}

}  // namespace keldrin::jobs
