#include "keldrin/core/records/restore_report.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(TagStatsCheck, "TagStatsCheck", req("state", &TagStatsCheck::state),
                    req("checked", &TagStatsCheck::checked),
                    req("mismatches", &TagStatsCheck::mismatches),
                    req("nodesChecked", &TagStatsCheck::nodes_checked),
                    req("patientsChecked", &TagStatsCheck::patients_checked),
                    req("rebuildRequested", &TagStatsCheck::rebuild_requested),
                    req("durationMs", &TagStatsCheck::duration_ms))

KELDRIN_JSON_RECORD(
    RestoreVerificationReport, "RestoreVerificationReport",
    req("ok", &RestoreVerificationReport::ok), req("subject", &RestoreVerificationReport::subject),
    opt_skip("backupKind", &RestoreVerificationReport::backup_kind),
    req("checkedAt", &RestoreVerificationReport::checked_at),
    req("durationMs", &RestoreVerificationReport::duration_ms),
    req("entries", &RestoreVerificationReport::entries),
    req("schemaVersion", &RestoreVerificationReport::schema_version),
    req("restorableByThisVersion", &RestoreVerificationReport::restorable_by_this_version),
    req("integrityOk", &RestoreVerificationReport::integrity_ok),
    req("foreignKeyViolations", &RestoreVerificationReport::foreign_key_violations),
    req("rowCounts", &RestoreVerificationReport::row_counts),
    req("documentsChecked", &RestoreVerificationReport::documents_checked),
    req("missingFiles", &RestoreVerificationReport::missing_files),
    req("emptyFiles", &RestoreVerificationReport::empty_files),
    req("missingThumbnails", &RestoreVerificationReport::missing_thumbnails),
    req("libraryDocumentsChecked", &RestoreVerificationReport::library_documents_checked),
    req("auditChain", &RestoreVerificationReport::audit_chain),
    req("auditRowsVerified", &RestoreVerificationReport::audit_rows_verified),
    req("problems", &RestoreVerificationReport::problems),
    req("warnings", &RestoreVerificationReport::warnings),
    opt_skip("tagStats", &RestoreVerificationReport::tag_stats))

// Both status files are written whole, every key present (null when empty): a positional
// form must give every member.
KELDRIN_JSON_RECORD(DeepVerifyStatus, "DeepVerifyStatus",
                    opt("lastRunEpochMs", &DeepVerifyStatus::last_run_epoch_ms).no_array_default(),
                    opt("lastReport", &DeepVerifyStatus::last_report).no_array_default())

KELDRIN_JSON_RECORD(MirrorStatus, "MirrorStatus",
                    opt("lastOkAt", &MirrorStatus::last_ok_at).no_array_default(),
                    opt("lastError", &MirrorStatus::last_error).no_array_default(),
                    opt("lastErrorAt", &MirrorStatus::last_error_at).no_array_default())

KELDRIN_JSON_RECORD(
    PortableBackupFolderResult, "PortableBackupFolderResult",
    req("fileName", &PortableBackupFolderResult::file_name),
    req("kind", &PortableBackupFolderResult::kind),
    req("bytesWritten", &PortableBackupFolderResult::bytes_written),
    req("entryCount", &PortableBackupFolderResult::entry_count),
    req("durationMs", &PortableBackupFolderResult::duration_ms),
    req("createdAt", &PortableBackupFolderResult::created_at),
    req("prunedCount", &PortableBackupFolderResult::pruned_count),
    req("prunedDeletedDocuments", &PortableBackupFolderResult::pruned_deleted_documents),
    req("missingSourceDocuments", &PortableBackupFolderResult::missing_source_documents),
    req("baseRebaselined", &PortableBackupFolderResult::base_rebaselined),
    req("kitCopied", &PortableBackupFolderResult::kit_copied),
    opt("baseRebaselineReason", &PortableBackupFolderResult::base_rebaseline_reason))

}  // namespace keldrin::records
