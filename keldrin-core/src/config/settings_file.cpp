#include "keldrin/core/config/settings_file.hpp"

#include "keldrin/core/util/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::config {
namespace {

auto logger() { return util::get_logger("keldrin_core::config::settings"); }

AppError read_failure(int error) {
  return AppError::io("the settings file could not be read: " + platform::os_error_text(error));
}

// The text a file read as text fails with when it is no UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The largest model the viewer may be set to read, in MiB; larger values are typing errors
// that would let one file exhaust the workstation's memory.
constexpr std::uint32_t kLargestViewerInputMiB = 2048;

std::optional<std::uint32_t> viewer_limit_of(const json::Value& value) {
  if (value.type() != json::Type::Number || value.number_kind() != json::NumberKind::Unsigned) {
    return std::nullopt;
  }
  if (value.as_unsigned() < 1 || value.as_unsigned() > kLargestViewerInputMiB) return std::nullopt;
  return static_cast<std::uint32_t>(value.as_unsigned());
}

std::vector<records::ExternalTool> external_tools_of(const json::Value& value) {
  if (value.is_null()) return {};
  auto tools = json::from_value<json::TolerantList<records::ExternalTool>>(value);
  if (tools.not_a_list) {
    logger()->warn("settings: externalTools is not a list; ignoring it");
  } else if (tools.dropped > 0) {
    logger()->warn("settings: ignored malformed externalTools entries dropped={}", tools.dropped);
  }
  return std::move(tools.items);
}

// The reader's message with every value it quotes from the file replaced by the value's
// kind: the file holds a database password and a sign-in token, and a start-up warning ends
// up in log files that support staff read. Keys and the expected forms are ours and stay.
std::string without_file_values(std::string_view message) {
  struct Quoted {
    std::string_view lead;  // the words before the quoted value, kept
    std::string_view kind;  // written in place of the value; empty: the lead names it
    char open;
  };
  static constexpr Quoted kQuoted[] = {
      {"string ", "", '"'},
      {"integer ", "", '`'},
      {"floating point ", "", '`'},
      {"boolean ", "", '`'},
      {"unknown variant ", "<string>", '`'},
  };
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    bool replaced = false;
    for (const Quoted& q : kQuoted) {
      const std::string_view rest = message.substr(i);
      if (rest.size() <= q.lead.size() || rest.substr(0, q.lead.size()) != q.lead ||
          rest[q.lead.size()] != q.open) {
        continue;
      }
      // The closing mark: a backtick ends at the next one; a JSON string quote at the next
      // quote that no backslash escapes.
      std::size_t end = q.lead.size() + 1;
      while (end < rest.size() && rest[end] != (q.open == '"' ? '"' : '`')) {
        end += (q.open == '"' && rest[end] == '\\') ? 2 : 1;
      }
      if (q.kind.empty()) {
        out.append(q.lead.substr(0, q.lead.size() - 1));
      } else {
        out.append(q.lead).append(q.kind);
      }
      i += std::min(end + 1, rest.size());
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(message[i++]);
  }
  return out;
}

std::string redacted_display(const json::ReadError& error) {
  std::string text = without_file_values(error.bare_message());
  if (error.where().known()) {
    text += " at line " + std::to_string(error.where().line) + " column " +
            std::to_string(error.where().column);
  }
  return text;
}

// The file's bytes, or nullopt when there is no file.
std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw read_failure(errno);
  }
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw read_failure(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Sets `key` to `value` in the first place it holds, dropping later repeats; appends it
// when absent.
void put_member(json::Value& object, const json::Member& wanted) {
  auto& members = object.members();
  bool placed = false;
  for (auto it = members.begin(); it != members.end();) {
    if (it->key != wanted.key) {
      ++it;
    } else if (placed) {
      it = members.erase(it);
    } else {
      it->value = wanted.value;
      placed = true;
      ++it;
    }
  }
  if (!placed) members.push_back(json::Member{wanted.key, wanted.value, {}});
}

// Every other key the file repeats keeps its first place and takes its last value, the
// meaning a reader that lets the last one win gave it.
void write_each_key_once(json::Value& object) {
  auto& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool took_last = false;
    for (std::size_t j = members.size(); j-- > i + 1;) {
      if (members[j].key != members[i].key) continue;
      if (!took_last) {
        members[i].value = std::move(members[j].value);
        took_last = true;
      }
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

}  // namespace

std::vector<records::ExternalTool> read_external_tools_setting(std::string_view value_text) {
  return external_tools_of(json::parse(value_text));
}

std::optional<std::uint32_t> read_model_viewer_input_limit(std::string_view value_text) {
  return viewer_limit_of(json::parse(value_text));
}

SettingsFile parse_settings_file(std::string_view text) {
  return json::read_record_from_text<SettingsFile>(text);
}

SettingsFile parse_settings_file_bytes(std::string_view bytes) {
  return json::read_record_from_bytes<SettingsFile>(bytes);
}

SettingsFile fallback_settings() { return parse_settings_file(kFallbackSettingsText); }

SettingsAccess settings_access(const SettingsFile& settings) {
  return SettingsAccess{settings.access_control_mode, settings.role};
}

std::filesystem::path settings_file_path(const std::filesystem::path& data_folder) {
  return data_folder / "config" / "settings.json";
}

std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<SettingsFile> read_settings_file(const std::filesystem::path& data_folder) {
  try {
    const std::optional<std::string> text = read_settings_text(settings_file_path(data_folder));
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return parse_settings_file(*text);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

SettingsFile load_settings_at_boot(const std::filesystem::path& data_folder) {
  std::optional<std::string> text;
  try {
    text = read_settings_text(settings_file_path(data_folder));
  } catch (const AppError& e) {
    logger()->warn("Cannot read settings file at {}: {}. Falling back to defaults.",
                   util::Redacted(data_folder), e.message());
    return fallback_settings();
  }
  if (!text) return fallback_settings();
  if (!util::is_valid_utf8(*text)) {
    logger()->warn("Cannot read settings file at {}: {}. Falling back to defaults.",
                   util::Redacted(data_folder), kNotUtf8);
    return fallback_settings();
  }
  try {
    return parse_settings_file(*text);
  } catch (const json::ReadError& e) {
    logger()->warn("Corrupt settings file at {}: {}. Falling back to defaults.",
                   util::Redacted(data_folder), redacted_display(e));
  }
  return fallback_settings();
}

std::optional<SettingsAccess> load_settings(const std::filesystem::path& data_folder) {
  const std::optional<std::string> text = read_settings_text(settings_file_path(data_folder));
  if (!text) return std::nullopt;
  if (!util::is_valid_utf8(*text)) {
    throw AppError::io("the settings file could not be read: " + std::string(kNotUtf8));
  }
  return settings_access(parse_settings_file(*text));
}

SettingsAccess load_startup_settings(const std::filesystem::path& data_folder) {
  return settings_access(load_settings_at_boot(data_folder));
}

SettingsLock::SettingsLock(const std::filesystem::path& data_folder, std::chrono::milliseconds wait)
    : process_(settings_lock()) {
  const std::filesystem::path lock_path = settings_lock_file_path(data_folder);
  std::error_code ec;
  std::filesystem::create_directories(lock_path.parent_path(), ec);
  if (ec)
    throw AppError::io("the settings folder could not be created: " +
                       platform::os_error_text(ec.value()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    try {
      file_ = platform::FileLock::try_lock(lock_path);
    } catch (const platform::OsError& e) {
      throw AppError::io("the settings file could not be locked: " +
                         platform::os_error_text(e.code()));
    }
    if (file_) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw AppError::io("the settings file is being changed by another program; try again");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::filesystem::path settings_lock_file_path(const std::filesystem::path& data_folder) {
  return data_folder / "config" / "settings.json.lock";
}

void put_settings_keys(const SettingsLock&, const std::filesystem::path& data_folder,
                       const std::vector<json::Member>& keys) {
  const std::filesystem::path path = settings_file_path(data_folder);
  json::Value document;
  if (const std::optional<std::string> existing = read_settings_text(path)) {
    // A file the reader refuses is left for the user to repair: replacing it would lose
    // every key it still holds.
    try {
      parse_settings_file_bytes(*existing);
      document = json::parse(*existing);
    } catch (const json::ReadError&) {
      throw AppError::io("invalid data");
    }
  } else {
    document = json::parse(kFallbackSettingsText);
  }
  write_each_key_once(document);
  for (const json::Member& key : keys) put_member(document, key);

  std::string out;
  json::Writer writer(out, /*pretty=*/true);
  writer.value(document);

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    throw AppError::io("the settings folder could not be created: " +
                       platform::os_error_text(ec.value()));
  platform::write_file_atomic(path, util::as_bytes(out));
}

void save_settings(const SettingsLock& held, const std::filesystem::path& data_folder,
                   const SettingsAccess& settings) {
  put_settings_keys(
      held, data_folder,
      {json::Member{"accessControlMode",
                    json::Value::string(std::string(json::enum_text(settings.access_control_mode))),
                    {}},
       json::Member{"role", json::Value::string(std::string(json::enum_text(settings.role))), {}}});
}

void save_settings_locked(const std::filesystem::path& data_folder,
                          const SettingsAccess& settings) {
  const SettingsLock held(data_folder);
  save_settings(held, data_folder, settings);
}

}  // namespace keldrin::config

// The two lenient keys read any well-formed value; only malformed JSON fails the file.
template <>
struct keldrin::json::Codec<keldrin::config::ModelViewerInputLimit> {
  static std::string expected() { return "u32"; }
  static config::ModelViewerInputLimit read(const Value& v) { return {config::viewer_limit_of(v)}; }
  static config::ModelViewerInputLimit pull(Reader& r) { return read(r.read_tree(false)); }
  static void write(Writer& w, const config::ModelViewerInputLimit& limit) {
    Codec<std::optional<std::uint32_t>>::write(w, limit.mib);
  }
};

template <>
struct keldrin::json::Codec<keldrin::config::ExternalToolsSetting> {
  static std::string expected() { return "a sequence"; }
  static config::ExternalToolsSetting read(const Value& v) {
    return {config::external_tools_of(v)};
  }
  static config::ExternalToolsSetting pull(Reader& r) { return read(r.read_tree(false)); }
  static void write(Writer& w, const config::ExternalToolsSetting& list) {
    Codec<std::vector<records::ExternalTool>>::write(w, list.tools);
  }
};

namespace keldrin::config {

KELDRIN_JSON_RECORD(BrowserLinkSetting, "BrowserLinkSetting",
                    req("enabled", &BrowserLinkSetting::enabled),
                    req("binding", &BrowserLinkSetting::binding))

// The positional form must reach every key up to `auditLogReads`; the keys after it, and the
// defaulted ones before it, may be left off the end.
KELDRIN_JSON_RECORD(
    SettingsFile, "SettingsFile", req("databaseMode", &SettingsFile::database_mode),
    req("accessControlMode", &SettingsFile::access_control_mode),
    opt("pgHost", &SettingsFile::pg_host).no_array_default(),
    opt("pgPort", &SettingsFile::pg_port).no_array_default(),
    opt("pgDatabase", &SettingsFile::pg_database).no_array_default(),
    opt("pgUsername", &SettingsFile::pg_username).no_array_default(),
    opt("pgPassword", &SettingsFile::pg_password).no_array_default(),
    def("role", &SettingsFile::role, WorkstationRole::Single),
    opt("clientHost", &SettingsFile::client_host).no_array_default(),
    opt("clientCertFingerprint", &SettingsFile::client_cert_fingerprint).no_array_default(),
    opt("clientToken", &SettingsFile::client_token).no_array_default(),
    def("clientProfiles", &SettingsFile::client_profiles),
    opt("activeClientProfile", &SettingsFile::active_client_profile).no_array_default(),
    opt("hostBind", &SettingsFile::host_bind).no_array_default(),
    opt("hostRequireMfa", &SettingsFile::host_require_mfa).no_array_default(),
    opt("aiBaseUrl", &SettingsFile::ai_base_url).no_array_default(),
    opt("aiModel", &SettingsFile::ai_model).no_array_default(),
    opt("backupScheduleEnabled", &SettingsFile::backup_schedule_enabled).no_array_default(),
    opt("backupIntervalHours", &SettingsFile::backup_interval_hours).no_array_default(),
    opt("backupDestination", &SettingsFile::backup_destination).no_array_default(),
    opt("backupMode", &SettingsFile::backup_mode).no_array_default(),
    opt("backupRetention", &SettingsFile::backup_retention).no_array_default(),
    opt("backupMirrorFolder", &SettingsFile::backup_mirror_folder),
    opt("backupDeepVerifyEveryDays", &SettingsFile::backup_deep_verify_every_days),
    opt("sessionTtlHours", &SettingsFile::session_ttl_hours).no_array_default(),
    opt("hostServingTtlHours", &SettingsFile::host_serving_ttl_hours).no_array_default(),
    opt("auditLogReads", &SettingsFile::audit_log_reads).no_array_default(),
    opt("onlineUpdateCheck", &SettingsFile::online_update_check),
    opt("onlineUpdatePromptSeen", &SettingsFile::online_update_prompt_seen),
    opt("onlineUpdateLastSeen", &SettingsFile::online_update_last_seen),
    opt("mcpPolicySignedAt", &SettingsFile::mcp_policy_signed_at),
    def("modelViewerMaxInputMiB", &SettingsFile::model_viewer_max_input_mib),
    opt("inboxDir", &SettingsFile::inbox_dir), opt("inboxMode", &SettingsFile::inbox_mode),
    opt("inboxSettleSecs", &SettingsFile::inbox_settle_secs),
    opt("localsendEnabled", &SettingsFile::localsend_enabled),
    opt("localsendAlias", &SettingsFile::localsend_alias),
    opt("localsendPort", &SettingsFile::localsend_port),
    opt("localsendPinHash", &SettingsFile::localsend_pin_hash),
    def("externalTools", &SettingsFile::external_tools),
    opt("browserLink", &SettingsFile::browser_link))

}  // namespace keldrin::config
