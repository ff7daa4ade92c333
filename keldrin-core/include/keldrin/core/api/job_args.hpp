#pragma once
// Request bodies of the host's job routes and of the restore of a backup.

#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// The body of get_job, retry_job and cancel_job alike.
struct JobIdArgs {
  std::string id;
};
KELDRIN_JSON_DECLARE(JobIdArgs)

// `{}` and `[]` list every job of the caller; null is refused.
struct ListMyJobsArgs {
  bool active_only = false;  // only the jobs still queued or running
};
KELDRIN_JSON_DECLARE(ListMyJobsArgs)

struct RestoreBackupArgs {
  std::string backup_name;
};
KELDRIN_JSON_DECLARE(RestoreBackupArgs)

}  // namespace keldrin::api
