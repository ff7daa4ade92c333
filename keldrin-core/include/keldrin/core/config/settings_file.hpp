#pragma once
// The workstation's settings file, config/settings.json in the data folder: the part of it
// that access control needs, the keys `accessControlMode` and `role`.
//
// The file holds many more keys, owned by other parts of the program; a save here rewrites
// only these two and keeps every other key, with its value and place, as it stands. Saves
// replace the file whole (temporary sibling, flush, rename), so a reader sees the old file
// or the new one, never a part.
//
// Functions block (file I/O) and are safe on any thread; every read-modify-write holds a
// SettingsLock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/platform/file_lock.hpp"
#include "keldrin/core/records/external_tool.hpp"
#include "keldrin/core/util/json_value.hpp"

namespace keldrin::config {

// The access-control keys of the settings file. Both are optional in the file; absent keys
// read as the defaults below.
struct SettingsAccess {
  AccessControlMode access_control_mode = AccessControlMode::None;
  WorkstationRole role = WorkstationRole::Single;

  bool operator==(const SettingsAccess&) const = default;
};
KELDRIN_JSON_DECLARE(SettingsAccess)

// The value of the settings key `externalTools`, given as its JSON text: `null` gives no
// tools; any other value that is not a list gives none and logs "settings: externalTools is
// not a list; ignoring it"; of a list, the elements that read as an ExternalTool are kept in
// their order and the others dropped with one warning "settings: ignored malformed
// externalTools entries" and their number. Only malformed JSON fails (json::ReadError).
std::vector<records::ExternalTool> read_external_tools_setting(std::string_view value_text);

// The value of the settings key `modelViewerMaxInputMiB`, given as its JSON text: the number
// when it is an integer from 1 to 2048 written without fraction or exponent, none for every
// other value. Only malformed JSON fails (json::ReadError).
std::optional<std::uint32_t> read_model_viewer_input_limit(std::string_view value_text);

// data_folder/config/settings.json
std::filesystem::path settings_file_path(const std::filesystem::path& data_folder);

// The one process-wide lock that every writer of the settings file holds across its read,
// change and write (SettingsLock takes it).
std::mutex& settings_lock();

// Held across every read-modify-write of the settings file. The file is written by two
// programs (the desktop and the MCP server), so besides the process-wide mutex it holds an
// exclusive lock on the sibling file config/settings.json.lock; without it one program's
// save could overwrite a key the other had just written.
class SettingsLock {
 public:
  // Creates the config folder when missing. Waits up to `wait` for another program to
  // finish; throws IoError when it does not, or when the lock file cannot be opened.
  explicit SettingsLock(const std::filesystem::path& data_folder,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  std::unique_lock<std::mutex> process_;
  std::optional<platform::FileLock> file_;
};

// data_folder/config/settings.json.lock
std::filesystem::path settings_lock_file_path(const std::filesystem::path& data_folder);

// Sets top-level keys of the settings file to the given values, keeping every other key
// with its value and place; a key the file repeats is written once, in its first place
// with its last value, so the next reading never meets a duplicate. Creates the file when
// missing. Throws IoError when the file cannot be read or written, ValidationError when it
// is not a JSON object (it is then left alone rather than replaced by one that would lose
// the other keys).
void put_settings_keys(const SettingsLock& held, const std::filesystem::path& data_folder,
                       const std::vector<json::Member>& keys);

// The file's access keys; nullopt when there is no settings file. Throws IoError when the
// file exists but cannot be read, ValidationError (the reader's message) when it is not a
// JSON object or a key holds something other than its variants.
std::optional<SettingsAccess> load_settings(const std::filesystem::path& data_folder);

// The start-up reading: a missing, unreadable or damaged file gives the defaults (mode
// None, the fail-closed choice) and logs why. Never fails.
SettingsAccess load_startup_settings(const std::filesystem::path& data_folder);

// Writes the two keys into the settings file through put_settings_keys.
void save_settings(const SettingsLock& held, const std::filesystem::path& data_folder,
                   const SettingsAccess& settings);

// save_settings under its own SettingsLock.
void save_settings_locked(const std::filesystem::path& data_folder, const SettingsAccess& settings);

}  // namespace keldrin::config
