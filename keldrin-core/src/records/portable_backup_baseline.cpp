#include "keldrin/core/records/portable_backup_baseline.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(BaselineStamp, "BaselineStamp", req("size", &BaselineStamp::size),
                    req("mtime", &BaselineStamp::mtime))

KELDRIN_JSON_RECORD(BaselineJson, "BaselineJson", req("version", &BaselineJson::version),
                    req("stamps", &BaselineJson::stamps))

}  // namespace keldrin::records
