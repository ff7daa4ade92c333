#pragma once
// Removing Word-edit copies of templates from the data folder's staging area
// (".template-edit/<template id>"). A copy is never removed while a word processor holds it:
// a lock file ("~$…", ".~lock.…#") keeps it, and the copy itself is deleted only when no
// other process has it open. Blocking file work; callers hold the template's keyed lock.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace keldrin::service {

// When a copy may go, beyond the rule that no word processor holds it.
enum class ReleaseMode {
  IfNotOpen = 0,
  IfUnchangedSinceSync = 1,  // its content equals its ".synced" record (no record: unchanged)
  IfClean = 2,               // copy_is_clean
};

enum class ReleaseOutcome { removed, kept };

// One template file beside the session metadata and lock files, a ".synced" record, and
// the file's SHA-256 equal to the record's; anything else, errors included, is not clean.
bool copy_is_clean(const std::filesystem::path& folder);
// True when the single template file differs from the ".synced" record; a folder without a
// record is unchanged; any doubt counts as changed.
bool copy_has_unsynced_changes(const std::filesystem::path& folder);

// The checked removal of one session folder: lock files, the mode's condition, the
// exclusive delete of the template file, then the rest (metadata last). IoError on an
// unexpected file-system failure; whatever was not yet removed stays.
ReleaseOutcome release_session_folder(const std::filesystem::path& folder, ReleaseMode mode);
// Removes the folder whatever it holds (a link as a link), metadata files last.
void remove_session_folder_contents(const std::filesystem::path& folder);

// release_session_folder for the template's session, then its marker forgotten. True when
// the copy is gone.
bool release_session_copy(const std::filesystem::path& data_root, std::string_view id,
                          ReleaseMode mode);
// The copy of a template whose file was replaced or deleted: gone when missing or clean.
bool resolve_invalidated_session(const std::filesystem::path& data_root, std::string_view id);

// Removes copies untouched for at least `min_age` that are safe to remove (deleted templates:
// unless open; replaced ones: clean; unmarked ones: no unsynced changes), with their markers.
// Throws the first failure after visiting every copy; the set-up step warns and goes on.
void purge_abandoned_edit_copies(const std::filesystem::path& data_root,
                                 std::chrono::nanoseconds min_age);

}  // namespace keldrin::service
