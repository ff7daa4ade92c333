#pragma once
// The workstation's settings file, config/settings.json in the data folder, read whole as
// one SettingsFile record, and the saves that change single keys of it.
//
// A save rewrites only the keys it is given and keeps every other key, with its value and
// place, as it stands. Saves replace the file whole (temporary sibling, flush, rename), so a
// reader sees the old file or the new one, never a part; and a save never replaces a stored
// file that does not read as settings, which would lose what the user can still repair.
//
// Functions block (file I/O) and are safe on any thread; every read-modify-write holds a
// SettingsLock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/platform/file_lock.hpp"
#include "keldrin/core/records/client_profile.hpp"
#include "keldrin/core/records/external_tool.hpp"
#include "keldrin/core/util/json_value.hpp"

namespace keldrin::config {

// Which database holds the vault. The texts are on disk in every installation.
enum class DatabaseMode {
  Sqlite,      // the encrypted SQLite database in the data folder
  PostgreSql,  // a PostgreSQL server, described by the settings' pg* keys
};
KELDRIN_JSON_ENUM(DatabaseMode, {DatabaseMode::Sqlite, "Sqlite"},
                  {DatabaseMode::PostgreSql, "PostgreSql"})
KELDRIN_JSON_UNIT_OBJECT_FORM(DatabaseMode)

// The browser add-on switch, and the per-user browser-link identifier it was set for; while
// that differs from the current user's, the switch counts as set by another user.
struct BrowserLinkSetting {
  bool enabled = false;
  std::string binding;

  bool operator==(const BrowserLinkSetting&) const = default;
};
KELDRIN_JSON_DECLARE(BrowserLinkSetting)

// `modelViewerMaxInputMiB`: kept only when the file holds a whole number from 1 to 2048; any
// other value, of any JSON kind, reads as none and never refuses the file, since the viewer
// has a sound default and a hand-edited limit must not cost the user the whole settings.
struct ModelViewerInputLimit {
  std::optional<std::uint32_t> mib;

  bool operator==(const ModelViewerInputLimit&) const = default;
};

// `externalTools`: the entries that read, in their order. A broken entry is dropped alone
// (with one warning for all of them) and a value that is no list reads as none, so one bad
// entry never costs the user the rest of the settings.
struct ExternalToolsSetting {
  std::vector<records::ExternalTool> tools;

  bool operator==(const ExternalToolsSetting&) const = default;
};

// The whole settings file, its keys in the order the positional form uses. `databaseMode`
// and `accessControlMode` are required; the other keys the reader leaves as none (or the
// defaults below) and their consumers choose what none means.
struct SettingsFile {
  DatabaseMode database_mode = DatabaseMode::Sqlite;
  AccessControlMode access_control_mode = AccessControlMode::None;
  std::optional<std::string> pg_host;
  std::optional<std::uint16_t> pg_port;
  std::optional<std::string> pg_database;
  std::optional<std::string> pg_username;
  std::optional<std::string> pg_password;  // a secret: never logged
  WorkstationRole role = WorkstationRole::Single;
  std::optional<std::string> client_host;
  std::optional<std::string> client_cert_fingerprint;
  std::optional<std::string> client_token;  // a secret: never logged
  std::vector<records::ClientProfile> client_profiles;
  std::optional<std::string> active_client_profile;
  std::optional<std::string> host_bind;
  std::optional<bool> host_require_mfa;
  std::optional<std::string> ai_base_url;
  std::optional<std::string> ai_model;
  std::optional<bool> backup_schedule_enabled;
  std::optional<std::uint32_t> backup_interval_hours;
  std::optional<std::string> backup_destination;
  std::optional<std::string> backup_mode;
  std::optional<std::uint32_t> backup_retention;
  std::optional<std::string> backup_mirror_folder;
  std::optional<std::uint32_t> backup_deep_verify_every_days;
  std::optional<std::uint32_t> session_ttl_hours;
  std::optional<std::uint32_t> host_serving_ttl_hours;
  std::optional<bool> audit_log_reads;
  std::optional<bool> online_update_check;
  std::optional<bool> online_update_prompt_seen;
  std::optional<std::string> online_update_last_seen;
  std::optional<std::string> mcp_policy_signed_at;
  ModelViewerInputLimit model_viewer_max_input_mib;
  std::optional<std::string> inbox_dir;
  std::optional<std::string> inbox_mode;
  std::optional<std::uint32_t> inbox_settle_secs;
  std::optional<bool> localsend_enabled;
  std::optional<std::string> localsend_alias;
  std::optional<std::uint16_t> localsend_port;
  std::optional<std::string> localsend_pin_hash;
  ExternalToolsSetting external_tools;
  std::optional<BrowserLinkSetting> browser_link;

  bool operator==(const SettingsFile&) const = default;
};
KELDRIN_JSON_DECLARE(SettingsFile)

// What a caller reads when no settings file can be loaded; it reads as Sqlite, None,
// single, every other key none or empty. New files start from it, so that a file the
// program creates always reads back.
inline constexpr std::string_view kFallbackSettingsText =
    R"({"databaseMode":"Sqlite","accessControlMode":"None","role":"single"})";

// The whole settings file read as one record: the text (already known to be UTF-8) or the
// stored bytes (each decoded text checked as UTF-8). Throws json::ReadError, whose message
// carries the line and column; never gives a partly read record.
SettingsFile parse_settings_file(std::string_view text);
SettingsFile parse_settings_file_bytes(std::string_view bytes);

// kFallbackSettingsText read: the defaults a workstation without a usable file runs with.
SettingsFile fallback_settings();

// The settings of `data_folder`, or nullopt when the file is missing, cannot be read or is
// refused. Logs nothing: callers that need to say why use load_settings_at_boot.
std::optional<SettingsFile> read_settings_file(const std::filesystem::path& data_folder);

// The start-up reading of both programs: a missing file gives fallback_settings() silently;
// a file that cannot be read, or holds invalid UTF-8, logs "Cannot read settings file at P:
// E. Falling back to defaults."; a refused one "Corrupt settings file at P: E. Falling back
// to defaults.". P is always "<redacted>" and E never quotes a value from the file, which
// holds passwords and tokens. Never fails.
SettingsFile load_settings_at_boot(const std::filesystem::path& data_folder);

// The access keys of a settings file, as access control reads and changes them.
struct SettingsAccess {
  AccessControlMode access_control_mode = AccessControlMode::None;
  WorkstationRole role = WorkstationRole::Single;

  bool operator==(const SettingsAccess&) const = default;
};
SettingsAccess settings_access(const SettingsFile& settings);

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
// with its value and place; a key the file does not declare and repeats is written once,
// in its first place with its last value. A missing file is created from
// kFallbackSettingsText with the keys set. The stored file is read first: one that cannot
// be read fails with IoError and the read error's text, one that does not read as a
// SettingsFile with IoError "invalid data", and either is left as it was.
void put_settings_keys(const SettingsLock& held, const std::filesystem::path& data_folder,
                       const std::vector<json::Member>& keys);

// The file's access keys; nullopt when there is no settings file. Throws IoError when the
// file exists but cannot be read, json::ReadError (a ValidationError with the reader's
// message) when it does not read as a SettingsFile.
std::optional<SettingsAccess> load_settings(const std::filesystem::path& data_folder);

// The access keys of load_settings_at_boot: a missing, unreadable or refused file gives mode
// None, the fail-closed choice, and role single. Never fails.
SettingsAccess load_startup_settings(const std::filesystem::path& data_folder);

// Writes the two keys into the settings file through put_settings_keys.
void save_settings(const SettingsLock& held, const std::filesystem::path& data_folder,
                   const SettingsAccess& settings);

// save_settings under its own SettingsLock.
void save_settings_locked(const std::filesystem::path& data_folder, const SettingsAccess& settings);

}  // namespace keldrin::config
