#pragma once
// Notices that a restore or a key rotation leaves for the next start, each shown once: the
// file is deleted when read. Only texts from fixed lists reach the user; anything else in a
// notice file becomes a general notice, so a file's raw content is never shown.
// Blocking file reads; safe on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::storage {

inline constexpr std::string_view kGeneralRestoreNotice =
    "A previous backup restore needs attention. Review the restore status and retry from the "
    "original backup if "
    "needed.";
inline constexpr std::string_view kGeneralRotationNotice =
    "A previous key rotation needs attention. Preserve the current Keldrin data and Recovery Kit, "
    "then review the "
    "key-rotation status before trying again.";

// The text itself when it is one of the fixed restore-failure notices, else the general one.
std::string restore_failure_notice(std::string_view text);

// "restore_failed.marker" of the data folder: read, deleted, trimmed; nothing when missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> take_restore_failed_marker(const std::filesystem::path& data_folder);

enum class RestoreSecondaryNotice { None, Unchecked };
// "restore_secondary_notice": "none" or "unchecked" (after trimming), read once.
std::optional<RestoreSecondaryNotice> read_restore_secondary_notice(
    const std::filesystem::path& data_folder);

// The third notice file of a key rotation, in the user's temporary folder:
// "keldrin-rotation-failed-<16 hex of SHA-256 of the folder text>.txt"; the same for the
// folder written with "/" or "\", a trailing separator, or other letter case.
std::filesystem::path rotation_notice_fallback_path(const std::filesystem::path& data_folder);
// Reads "rotation_failed.marker", ".kd-rotation-quarantine" and the fallback file, deletes
// each that it read, and joins their notices with an empty line; nothing when none yields one.
std::optional<std::string> collect_rotation_notice(const std::filesystem::path& data_folder);

}  // namespace keldrin::storage
