#pragma once
// The workstation's settings file, config/settings.json in the data folder: the part of it
// that access control needs, the keys `accessControlMode` and `role`.
//
// The file holds many more keys, owned by other parts of the program; a save here rewrites
// only these two and keeps every other key, with its value and place, as it stands. Saves
// replace the file whole (temporary sibling, flush, rename), so a reader sees the old file
// or the new one, never a part.
//
// Functions block (file I/O) and are safe on any thread; writers serialise on settings_lock().

#include <filesystem>
#include <mutex>
#include <optional>

#include "keldrin/core/config/access_control_mode.hpp"

namespace keldrin::config {

// The access-control keys of the settings file. Both are optional in the file; absent keys
// read as the defaults below.
struct SettingsAccess {
  AccessControlMode access_control_mode = AccessControlMode::None;
  WorkstationRole role = WorkstationRole::Single;

  bool operator==(const SettingsAccess&) const = default;
};
KELDRIN_JSON_DECLARE(SettingsAccess)

// data_folder/config/settings.json
std::filesystem::path settings_file_path(const std::filesystem::path& data_folder);

// The one process-wide lock that every writer of the settings file holds across its read,
// change and write.
std::mutex& settings_lock();

// The file's access keys; nullopt when there is no settings file. Throws IoError when the
// file exists but cannot be read, ValidationError (the reader's message) when it is not a
// JSON object or a key holds something other than its variants.
std::optional<SettingsAccess> load_settings(const std::filesystem::path& data_folder);

// The start-up reading: a missing, unreadable or damaged file gives the defaults (mode
// None, the fail-closed choice) and logs why. Never fails.
SettingsAccess load_startup_settings(const std::filesystem::path& data_folder);

// Writes the two keys into the settings file, keeping every other key; creates the file
// (and the config folder) when missing. The caller holds settings_lock(). Throws IoError,
// or ValidationError when the existing file is not a JSON object (it is then left alone
// rather than overwritten with a file that would lose the other keys).
void save_settings(const std::filesystem::path& data_folder, const SettingsAccess& settings);

// save_settings under settings_lock().
void save_settings_locked(const std::filesystem::path& data_folder, const SettingsAccess& settings);

}  // namespace keldrin::config
