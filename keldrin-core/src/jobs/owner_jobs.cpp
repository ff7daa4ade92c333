#include "keldrin/core/jobs/owner_jobs.hpp"

#include <limits>
#include <set>
#include <string_view>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/jobs/job_records.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::jobs {
namespace {

// The unary "+" before created_at in the live-work statements keeps the planner off the
// (owner, created_at) index for them, so they seek the owner's live jobs through the state
// index instead of walking the owner's whole history.
constexpr std::string_view kActiveSql =
    "SELECT {cols}, rowid AS list_rowid FROM jobs WHERE owner_user_id IS ? AND state IN "
    "('queued', 'running') ORDER BY +created_at DESC, rowid DESC LIMIT ?";
constexpr std::string_view kRecentSql =
    "SELECT {cols}, rowid AS list_rowid FROM jobs WHERE owner_user_id IS ? AND created_at >= ? "
    "AND (state IN ('queued', 'running') OR COALESCE(finished_at, created_at) >= ?) "
    "ORDER BY created_at DESC, rowid DESC LIMIT ?";
constexpr std::string_view kCountActiveSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM jobs WHERE owner_user_id IS ? AND state IN ('queued', "
    "'running') LIMIT ?)";
constexpr std::string_view kCountFinishedSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM jobs WHERE owner_user_id IS ? AND finished_at >= ? "
    "LIMIT ?)";
constexpr std::string_view kOlderActiveSql =
    "SELECT {cols}, rowid AS list_rowid FROM jobs WHERE owner_user_id IS ? AND state IN "
    "('queued', 'running') AND +created_at < ? ORDER BY +created_at DESC, rowid DESC LIMIT ?";
constexpr std::string_view kOlderFinishedSql =
    "SELECT {cols}, rowid AS list_rowid FROM jobs WHERE owner_user_id IS ? AND finished_at >= ? "
    "AND +created_at < ? ORDER BY +created_at DESC, rowid DESC LIMIT ?";
constexpr std::string_view kAnchorSql =
    "SELECT created_at, rowid FROM jobs WHERE owner_user_id IS ? AND created_at < ? "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1 OFFSET ?";
constexpr std::string_view kWindowScanSql =
    "SELECT {cols}, rowid AS list_rowid FROM jobs WHERE owner_user_id IS ? AND created_at < ? "
    "AND created_at >= ? AND (created_at > ? OR rowid >= ?) AND (state IN ('queued', 'running') "
    "OR COALESCE(finished_at, created_at) >= ?) ORDER BY created_at DESC, rowid DESC LIMIT ?";

std::string with_columns(std::string_view sql) {
  std::string text(sql);
  const std::size_t at = text.find("{cols}");
  if (at != std::string::npos) text.replace(at, 6, kJobColumns);
  return text;
}

template <class... A>
std::vector<ListedJobRow> listed_rows(db::Connection& connection, std::string_view sql,
                                      const A&... args) {
  db::Statement statement = connection.prepare(with_columns(sql));
  statement.bind_all(args...);
  std::vector<ListedJobRow> rows;
  for (const db::ResultRow& row : db::read_result_rows(statement)) {
    rows.push_back({job_from_row(row), row.integer("list_rowid")});
  }
  return rows;
}

// The older part from two indexed reads when the counts are exact: older live jobs and older
// jobs finished within the window, each job once, newest first, at most `wanted`.
std::vector<ListedJobRow> older_by_index(db::Connection& connection,
                                         const std::optional<std::string>& owner,
                                         const std::string& window_start, std::int64_t wanted) {
  std::vector<ListedJobRow> rows =
      listed_rows(connection, kOlderActiveSql, owner, window_start, wanted);
  std::set<std::int64_t> seen;
  for (const auto& row : rows) seen.insert(row.list_rowid);
  for (auto& row : skip_listed_rows(
           listed_rows(connection, kOlderFinishedSql, owner, window_start, window_start, wanted),
           seen)) {
    rows.push_back(std::move(row));
  }
  sort_jobs_newest_first(rows);
  if (rows.size() > static_cast<std::size_t>(wanted)) rows.resize(static_cast<std::size_t>(wanted));
  return rows;
}

}  // namespace

std::vector<ListedJobRow> list_jobs_for_owner(db::Pool& pool,
                                              const std::optional<std::string>& owner,
                                              bool active_only, const util::Clock& clock) {
  return db::with_database_site("jobs::list_jobs_for_owner", [&] {
    db::Connection connection = pool.acquire();
    if (active_only) return listed_rows(connection, kActiveSql, owner, kOwnerListLimit);

    const std::string window_start = util::format_utc_millis(clock() - kOwnerListRecentWindow);
    // One read snapshot: the counts, the anchor and the scans agree with each other.
    db::Transaction transaction(connection, db::TransactionBehavior::Deferred);
    std::vector<ListedJobRow> rows =
        listed_rows(connection, kRecentSql, owner, window_start, window_start, kOwnerListLimit);
    const std::int64_t wanted = kOwnerListLimit - static_cast<std::int64_t>(rows.size());
    if (wanted > 0) {
      const auto live =
          connection.query_one<std::int64_t>(kCountActiveSql, owner, kOwnerListCountCap);
      const auto finished = connection.query_one<std::int64_t>(kCountFinishedSql, owner,
                                                               window_start, kOwnerListCountCap);
      std::vector<ListedJobRow> older;
      if (live < kOwnerListCountCap && finished < kOwnerListCountCap) {
        older = older_by_index(connection, owner, window_start, wanted);
      } else {
        db::Statement anchor = connection.prepare(kAnchorSql);
        anchor.bind_all(owner, window_start, kOwnerListCountCap - 1);
        std::string anchor_time;
        std::int64_t anchor_rowid = std::numeric_limits<std::int64_t>::min();
        const bool anchored = anchor.step();
        if (anchored) {
          anchor_time = anchor.column<std::string>(0);
          anchor_rowid = anchor.column<std::int64_t>(1);
        }
        older = listed_rows(connection, kWindowScanSql, owner, window_start, anchor_time,
                            anchor_time, anchor_rowid, window_start, wanted);
        // Past the anchor the scan may have missed live or recently finished jobs that are
        // older still; the indexed reads find them.
        if (anchored && static_cast<std::int64_t>(older.size()) < wanted) {
          older = older_by_index(connection, owner, window_start, wanted);
        }
      }
      for (auto& row : older) rows.push_back(std::move(row));
    }
    transaction.commit();
    return rows;
  });
}

}  // namespace keldrin::jobs
