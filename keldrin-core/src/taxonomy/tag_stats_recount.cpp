#include "keldrin/core/taxonomy/tag_stats_recount.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/at_rest.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::db {

std::filesystem::path tag_stats_recount_marker(const std::filesystem::path& database) {
  return path_with_suffix(database, ".tag-stats-recount");
}

namespace tag_stats {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::taxonomy::tag_stats");
}

}  // namespace

void honour_recount_marker(Pool& pool, const std::filesystem::path& database) {
  const auto marker = tag_stats_recount_marker(database);
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw AppError::io("the tag-count recount marker beside the database could not be checked");
  }
  std::int64_t tables = 0;
  {
    Connection connection = pool.acquire();
    tables = connection.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'tag_stats_state'");
    if (tables > 0) {
      // The stored counts go off before the marker goes, so a stop in between only repeats
      // the switch-off at the next open.
      tag_stats::invalidate(connection);
    }
  }
  logger()->info(
      "tag search totals: the database was swapped in by a restore; the stored counts are switched "
      "off until they are recounted");
  try {
    platform::remove_file(marker);
  } catch (const platform::OsError& error) {
    logger()->error(
        "tag search totals: the recount marker (<database file>.tag-stats-recount) could not be "
        "removed; every open switches the stored counts off again, so tag searches never use them "
        "(results stay exact, only slower): stop Keldrin (the service or the application), delete "
        "that file beside the database, then start it again error_kind={}",
        app_error_kind(error));
  }
}

OpenStep recount_marker_open_step() {
  return [](const std::shared_ptr<Pool>& pool, const std::filesystem::path& database) {
    honour_recount_marker(*pool, database);
  };
}

}  // namespace tag_stats
}  // namespace keldrin::db
