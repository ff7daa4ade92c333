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

namespace keldrin::config {
namespace {

auto logger() { return util::get_logger("keldrin_core::config::settings"); }

AppError read_failure(int error) {
  return AppError::io("the settings file could not be read: " + platform::os_error_text(error));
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
  const json::Value value = json::parse(value_text);
  if (value.is_null()) return {};
  const auto tools = json::from_value<json::TolerantList<records::ExternalTool>>(value);
  if (tools.not_a_list) {
    logger()->warn("settings: externalTools is not a list; ignoring it");
  } else if (tools.dropped > 0) {
    logger()->warn("settings: ignored malformed externalTools entries dropped={}", tools.dropped);
  }
  return tools.items;
}

std::optional<std::uint32_t> read_model_viewer_input_limit(std::string_view value_text) {
  constexpr std::uint32_t kLargestMiB = 2048;
  const auto limit = json::from_value<json::Tolerant<std::uint32_t>>(json::parse(value_text)).value;
  if (!limit || *limit < 1 || *limit > kLargestMiB) return std::nullopt;
  return limit;
}

std::filesystem::path settings_file_path(const std::filesystem::path& data_folder) {
  return data_folder / "config" / "settings.json";
}

std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<SettingsAccess> load_settings(const std::filesystem::path& data_folder) {
  const std::optional<std::string> text = read_settings_text(settings_file_path(data_folder));
  if (!text) return std::nullopt;
  return json::from_json_text<SettingsAccess>(*text);
}

SettingsAccess load_startup_settings(const std::filesystem::path& data_folder) {
  try {
    return load_settings(data_folder).value_or(SettingsAccess{});
  } catch (const json::ReadError& e) {
    logger()->warn("settings file damaged, default settings used line={} column={}", e.where().line,
                   e.where().column);
  } catch (const AppError& e) {
    logger()->warn("settings file unreadable, default settings used kind={}", app_error_kind(e));
  }
  return SettingsAccess{};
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
  json::Value document = json::Value::object();
  if (const std::optional<std::string> existing = read_settings_text(path)) {
    document = json::parse(*existing);
    if (document.type() != json::Type::Object) {
      throw AppError::validation("the settings file does not hold a settings object");
    }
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

namespace keldrin::config {

KELDRIN_JSON_RECORD(SettingsAccess, "SettingsAccess",
                    def("accessControlMode", &SettingsAccess::access_control_mode,
                        AccessControlMode::None),
                    def("role", &SettingsAccess::role, WorkstationRole::Single))

}  // namespace keldrin::config
