// Screenshot layouts and their background pictures. Pictures are stored sealed like every
// stored file under names this build mints (a lower-case UUID and ".png" or ".jpg"), and go
// when no layout names them any more: at once when a save drops them, or through the daily
// reclaim once they are old enough to no longer be waiting for a layout.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/config/screenshot_template_checks.hpp"
#include "keldrin/core/config/screenshot_templates_store.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/encrypted_write.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBackgroundBytes = 4'194'304;
constexpr std::size_t kMaxStoredBackgroundBytes = kMaxBackgroundBytes + 34;

bool is_background_file_name(std::string_view name) {
  if (name.size() != 40) return false;
  const auto extension = name.substr(36);
  if (extension != ".png" && extension != ".jpg") return false;
  const auto uuid = name.substr(0, 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path backgrounds_folder(const fs::path& data_root) {
  return data_root / "templates" / "backgrounds";
}

fs::path background_path(const fs::path& data_root, std::string_view name) {
  if (!is_background_file_name(name))
    throw AppError::validation(std::string(config::kNotAStoredBackgroundNameMessage));
  return backgrounds_folder(data_root) / std::string(name);
}

bool remove_background(const fs::path& data_root, std::string_view name) noexcept {
  try {
    if (!is_background_file_name(name)) {
      local_service_log()->warn(
          "refused to delete a background under a name this build did not mint");
      return false;
    }
    return platform::remove_file(background_path(data_root, name));
  } catch (const std::exception& error) {
    local_service_log()->warn("could not remove a screenshot background error={}", error.what());
    return false;
  }
}

void check_layout(const records::ScreenshotTemplate& layout) {
  if (!config::is_hex_color(layout.background) || !config::is_hex_color(layout.text_color))
    throw AppError::validation("a screenshot template colour must be #RRGGBB");
  if (layout.date_caption) config::check_screenshot_caption(*layout.date_caption, "date");
  if (layout.elapsed_caption) config::check_screenshot_caption(*layout.elapsed_caption, "elapsed");
  if (layout.background_image && !is_background_file_name(layout.background_image->file))
    throw AppError::validation(std::string(config::kNotAStoredBackgroundNameMessage));
}

// The save's view of the local service: its pool, its screenshot-templates lock and its
// background folder.
class LocalScreenshotOwner final : public config::ScreenshotTemplateOwner {
 public:
  LocalScreenshotOwner(const LocalService& service, std::mutex& lock)
      : service_(service), lock_(lock) {}
  db::Pool& pool() const override { return service_.pool(); }
  std::mutex& screenshot_template_lock() const override { return lock_; }
  void validate_screenshot_templates(
      const records::ScreenshotTemplateCollection& collection) const override {
    for (const auto& layout : collection.templates) check_layout(layout);
  }
  fs::path screenshot_background_path(std::string_view name) const override {
    return background_path(service_.data_root(), name);
  }
  bool remove_screenshot_background(std::string_view name) const noexcept override {
    return remove_background(service_.data_root(), name);
  }

 private:
  const LocalService& service_;
  std::mutex& lock_;
};

}  // namespace

records::ScreenshotTemplatesWithDigest LocalService::get_screenshot_templates() const {
  return config::templates_with_digest(config::screenshot_templates_config(pool()));
}

records::ScreenshotTemplatesSaved LocalService::set_screenshot_templates(
    records::ScreenshotTemplateCollection collection,
    std::optional<std::string> expected_digest) const {
  LocalScreenshotOwner owner(*this, template_state().screenshot_mutex);
  return config::save_screenshot_templates(owner, collection, expected_digest);
}

records::ScreenshotTemplatesSaved LocalService::import_screenshot_templates(
    records::ScreenshotTemplateCollection collection, std::optional<std::string> expected_digest,
    ScreenshotImportStep step) const {
  LocalScreenshotOwner owner(*this, template_state().screenshot_mutex);
  return config::save_screenshot_templates(owner, collection, expected_digest, step);
}

void LocalService::store_screenshot_background(std::string file_name,
                                               records::Bytes content) const {
  const fs::path path = background_path(data_root(), file_name);
  // Pictures are sealed like every stored file; never in the clear in a keyed vault.
  const storage::FileKeySet* keys = require_file_keys();
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) throw AppError::io(error.message());
  storage::write_encrypted_file(path, content, keys).get();
}

records::Bytes LocalService::get_template_background(std::string file_name) const {
  const fs::path path = background_path(data_root(), file_name);
  std::optional<std::vector<std::uint8_t>> stored;
  try {
    stored = platform::read_file_if_exists(path, kMaxStoredBackgroundBytes);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::validation("the background picture is too large");
  } catch (const AppError& failure) {
    throw AppError::io("read screenshot background: " + failure.message());
  }
  if (!stored) throw AppError::not_found("screenshot background");
  const storage::FileKeySet* keys = require_file_keys();
  auto bytes =
      keys ? storage::decode_stored_bytes(std::move(*stored), keys, path) : std::move(*stored);
  if (bytes.size() > kMaxBackgroundBytes)
    throw AppError::validation("the background picture is too large");
  return bytes;
}

bool LocalService::delete_screenshot_background(std::string file_name) const noexcept {
  return remove_background(data_root(), file_name);
}

records::BackgroundReclaim LocalService::reclaim_unreferenced_backgrounds(
    std::chrono::nanoseconds min_age) const {
  std::lock_guard guard(template_state().screenshot_mutex);
  const std::string stored =
      config::get_config_value(pool(), "screenshot_templates").value_or(std::string());
  records::BackgroundReclaim result;
  std::error_code error;
  fs::directory_iterator it(backgrounds_folder(data_root()), error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return result;
    throw AppError::io("list screenshot backgrounds: " + error.message());
  }
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_background_file_name(name) || stored.find(name) != std::string::npos) continue;
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    const auto modified = fs::last_write_time(it->path(), entry_error);
    if (entry_error || modified > now || now - modified < min_age) continue;
    ++result.found;
    if (remove_background(data_root(), name)) ++result.removed;
  }
  if (error) throw AppError::io("list screenshot backgrounds: " + error.message());
  return result;
}

}  // namespace keldrin::service
