#include "keldrin/core/api/job_args.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(JobIdArgs, "JobIdArgs", req("id", &JobIdArgs::id))

KELDRIN_JSON_RECORD(ListMyJobsArgs, "ListMyJobsArgs",
                    def("activeOnly", &ListMyJobsArgs::active_only, false))

KELDRIN_JSON_RECORD(RestoreBackupArgs, "RestoreBackupArgs",
                    req("backupName", &RestoreBackupArgs::backup_name))

}  // namespace keldrin::api
