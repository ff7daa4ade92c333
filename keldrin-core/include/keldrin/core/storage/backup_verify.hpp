#pragma once
// Small routines shared by the code that makes and checks backups: how a verification
// report starts and ends, how many findings of one kind it lists, which stored file names
// may be joined to a folder, how a decrypted scratch folder goes away, how a busy database
// is recognised, how old a folder tree is, and how a mirror failure is named.
// None of them holds state or takes a lock; all are safe on any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/records/restore_report.hpp"

namespace keldrin::storage {

// Folder of the data folder that holds backups (and the scratch folders of restore tests).
inline constexpr std::string_view kBackupsDirName = "backups";

// At most this many sentences of one kind are listed in a report; later ones are counted.
inline constexpr std::uint64_t kMaxListedPerKind = 50;
// Takes the place of the 51st sentence of a kind.
inline constexpr std::string_view kFurtherProblemsNotice =
    "further records with the same kind of problem are counted, not listed";

// Mirror failure words. They are stored in mirror-status.json and read back with
// mirror_status_from_text, so their texts must never change.
inline constexpr std::string_view kMirrorUnreachable = "unreachable";
inline constexpr std::string_view kMirrorWriteFailed = "write_failed";
inline constexpr std::string_view kMirrorVerifyFailed = "verify_failed";
inline constexpr std::string_view kMirrorInboxOverlap = "inbox_overlap";
inline constexpr std::string_view kMirrorInvalidFolder = "invalid_folder";
inline constexpr std::string_view kMirrorSourceUnreadable = "source_unreadable";
inline constexpr std::string_view kMirrorUnknown = "unknown";

// data_dir / "backups".
std::filesystem::path backups_dir_name(const std::filesystem::path& data_dir);

// A report in which nothing has been checked yet: `ok` false, `restorableByThisVersion`
// true, `integrityOk` false, `auditChain` "not_checked", `checkedAt` now, every count zero,
// every list empty, no backup kind and no tag statistics.
records::RestoreVerificationReport not_checked_report(std::string subject);

// Closes a report: `ok` exactly when there is no problem (warnings do not count), and
// `durationMs` the whole milliseconds since `started`.
records::RestoreVerificationReport finish_report(records::RestoreVerificationReport report,
                                                 std::chrono::steady_clock::time_point started);

// Adds one finding of a kind. `count` is the caller's running count for that kind: the
// first 50 sentences are appended, the 51st is replaced by kFurtherProblemsNotice, later
// ones are only counted.
void bounded_warning_list(std::uint64_t& count, std::vector<std::string>& list,
                          std::string sentence);

// True when a file name from a database row can be joined to a folder as one name: not
// empty, not "." or "..", and without "/", "\" or ":".
bool is_plain_file_name(std::string_view name);

// Removes a decrypted scratch folder and everything in it, never following a link. Retries
// up to five attempts in all, pausing the calling thread 100 ms between them; a folder that
// is already gone ends it at once. When the folder resists, logs one warning and leaves it
// for the next start. Never fails.
void backup_scratch_cleanup(const std::filesystem::path& scratch_dir);

// The pool's acquire time-out, which callers treat as a busy database to retry later.
using db::is_pool_timeout;

// The latest modification time in `dir` and everything beneath it, or none when not even
// `dir` itself can be read. `dir` itself is followed when it is a link; links below it are
// not: their own time counts, never their target's. Unreadable entries are ignored.
std::optional<std::chrono::system_clock::time_point> newest_modification_time(
    const std::filesystem::path& dir);

// The mirror failure word equal to `text` (exact, case-sensitive), else kMirrorUnknown.
std::string_view mirror_status_from_text(std::string_view text);

}  // namespace keldrin::storage
