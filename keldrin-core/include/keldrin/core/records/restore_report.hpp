#pragma once
// The verdict of a restore test and the status records of backups: what the backup code
// fills in, stores in its status files and answers to commands. Keys, their order and which
// members are left out when absent are part of the stored and exchanged form; changing them
// breaks status files already on disk and the readers of the desktop program.
//
// Writers: RestoreVerificationReport is written compact inside DeepVerifyStatus and as a
// command answer, pretty as the report file of the post-restore verification; the caller
// picks the form (json::to_json_text(record, pretty)).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A self-check of the stored tag search totals.
struct TagStatsCheck {
  std::string state;
  bool checked = false;
  std::uint64_t mismatches = 0;
  std::uint64_t nodes_checked = 0;
  std::uint64_t patients_checked = 0;
  bool rebuild_requested = false;
  std::uint64_t duration_ms = 0;
};
KELDRIN_JSON_DECLARE(TagStatsCheck)

// The verdict of a restore test of a backup or of the verification after a restore.
// storage/backup_verify.hpp starts (not_checked_report) and closes (finish_report) it.
struct RestoreVerificationReport {
  bool ok = false;
  std::string subject;
  std::optional<std::string> backup_kind;  // left out of the JSON when absent
  std::string checked_at;                  // time stamp text
  std::uint64_t duration_ms = 0;
  std::uint64_t entries = 0;
  std::int64_t schema_version = 0;
  bool restorable_by_this_version = false;
  bool integrity_ok = false;
  std::uint64_t foreign_key_violations = 0;
  // Table name to row count; std::map keeps the keys in ascending byte order, which is the
  // written order.
  std::map<std::string, std::int64_t> row_counts;
  std::uint64_t documents_checked = 0;
  std::uint64_t missing_files = 0;
  std::uint64_t empty_files = 0;
  std::uint64_t missing_thumbnails = 0;
  std::uint64_t library_documents_checked = 0;
  std::string audit_chain;
  std::uint64_t audit_rows_verified = 0;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::optional<TagStatsCheck> tag_stats;  // left out of the JSON when absent
};
KELDRIN_JSON_DECLARE(RestoreVerificationReport)

// deep-verify-status.json: the periodic deep verification of backups. Both members are null
// before the first run.
struct DeepVerifyStatus {
  std::optional<std::uint64_t> last_run_epoch_ms;  // milliseconds since 1970-01-01 UTC
  std::optional<RestoreVerificationReport> last_report;
};
KELDRIN_JSON_DECLARE(DeepVerifyStatus)

// mirror-status.json: the copy of backups to a mirror folder. Absent members are written as
// null, never left out. last_error holds a mirror failure word (storage/backup_verify.hpp).
struct MirrorStatus {
  std::optional<std::string> last_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_at;
};
KELDRIN_JSON_DECLARE(MirrorStatus)

// The answer of the command that writes a portable backup into a series folder (compact).
struct PortableBackupFolderResult {
  std::string file_name;
  std::string kind;
  std::uint64_t bytes_written = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t duration_ms = 0;
  std::string created_at;  // time stamp text
  std::uint64_t pruned_count = 0;
  std::uint64_t pruned_deleted_documents = 0;
  std::uint64_t missing_source_documents = 0;
  bool base_rebaselined = false;
  bool kit_copied = false;
  std::optional<std::string> base_rebaseline_reason;
};
KELDRIN_JSON_DECLARE(PortableBackupFolderResult)

}  // namespace keldrin::records
