#include "keldrin/core/records/backup.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(BackupInfo, "BackupInfo", req("filename", &BackupInfo::filename),
                    req("sizeBytes", &BackupInfo::size_bytes),
                    req("createdAt", &BackupInfo::created_at),
                    req("backupType", &BackupInfo::backup_type))

KELDRIN_JSON_RECORD(BackupResult, "BackupResult", req("filename", &BackupResult::filename),
                    req("sizeBytes", &BackupResult::size_bytes),
                    req("durationMs", &BackupResult::duration_ms),
                    req("missingSourceDocuments", &BackupResult::missing_source_documents))

}  // namespace keldrin::records
