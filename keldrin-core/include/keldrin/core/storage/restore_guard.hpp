#pragma once
// The start-up guard of programs that open a clinic without running its restore themselves
// (the MCP server): a restore that stopped short of a safe end, or a staged restore still
// waiting to be applied, keeps them from opening the database. The checks only read; they
// never repair, delete or retry. What cannot be read counts as unfinished, never as absent.
//
// No state; any thread may call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::storage {

inline constexpr std::string_view kRestoreJournalFile = "restore_in_progress.marker";
inline constexpr std::string_view kPendingRestoreMarkerFile = "pending_restore.marker";
inline constexpr std::string_view kPendingRestoreFolder =
    "__kdbk_pending_restore__";  // in backups/
inline constexpr std::string_view kRestoreAppliedToken = ".kd-restore-applied";

inline constexpr std::string_view kUnfinishedRestoreText =
    "The clinic restore did not reach a safe terminal state. Restore recovery or replay may remain "
    "armed, so Keldrin "
    "refuses to open the clinic. Do not use or modify the clinic. Preserve the Keldrin data folder "
    "and every "
    "available backup. Close any backup, sync, or antivirus tool that may be holding Keldrin "
    "files, then start "
    "Keldrin again so recovery can retry safely. If this message returns after a restart, contact "
    "support before "
    "retrying recovery.";
inline constexpr std::string_view kWaitingRestoreText =
    "A restore is waiting to be applied. Start Keldrin: it applies the restore if it can, and "
    "tells you if it "
    "cannot. Until then the clinic is not opened by other tools, and nothing has been changed.";
inline constexpr std::string_view kUnreadableRestoreMarkerText =
    "A restore is waiting to be applied, but Keldrin could not read its restore marker or its "
    "staged data's "
    "completion token, so it refuses to open the clinic until it can. Nothing has been changed. "
    "Close any "
    "antivirus, backup or file-sync tool that scans the Keldrin data folder, then restart Keldrin. "
    "If this message "
    "returns after a restart, contact support and do not delete anything.";

struct RestoreJournalState {
  enum class Kind { Absent, Unreadable, Present };
  Kind kind = Kind::Absent;
  std::string text;  // Present: exactly as read
};
// Logs an error (with the system's error kind) when the journal exists but cannot be read.
RestoreJournalState read_restore_journal(const std::filesystem::path& data_folder);
// IoError kUnfinishedRestoreText when the journal is present or unreadable.
void ensure_no_unfinished_restore(const std::filesystem::path& data_folder);

struct PendingRestoreMarker {
  enum class Kind { Absent, Present, Unreadable };
  Kind kind = Kind::Absent;
  std::string text;  // Present: trimmed
};
PendingRestoreMarker read_pending_restore_marker(const std::filesystem::path& marker);
// The staged folder holds the completion token (any kind of entry; links not followed).
bool restore_already_applied(const std::filesystem::path& staged_folder);
// IoError kWaitingRestoreText or kUnreadableRestoreMarkerText while a staged database waits.
void check_pending_restore(const std::filesystem::path& data_folder);

// The text a start-up shows for a refusal of check_pending_restore: its own text when it is
// one of the two, otherwise the waiting-restore text.
std::string pending_restore_refusal_text(std::string_view error_text);

}  // namespace keldrin::storage
