#include "template_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/photo_slot_replacement.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

TemplateServiceState::TemplateServiceState() : locks(std::make_shared<util::KeyedMutex>()) {}

void TemplateServiceState::forget_digest(const std::string& id) {
  std::lock_guard guard(digest_mutex);
  digests.erase(id);
}

void TemplateServiceState::remember_digest(const std::string& id, TemplateDigestEntry entry) {
  std::lock_guard guard(digest_mutex);
  digests.insert_or_assign(id, std::move(entry));
}

std::optional<TemplateDigestEntry> TemplateServiceState::digest_of(const std::string& id) {
  std::lock_guard guard(digest_mutex);
  const auto it = digests.find(id);
  if (it == digests.end()) return std::nullopt;
  return it->second;
}

void TemplateServiceState::record_upload_candidate(const std::string& id, std::string hash,
                                                   std::int64_t ms) {
  std::lock_guard guard(candidate_mutex);
  upload_candidates.insert_or_assign(id, std::make_pair(std::move(hash), ms));
}

std::optional<std::pair<std::string, std::int64_t>> TemplateServiceState::upload_candidate_of(
    const std::string& id) {
  std::lock_guard guard(candidate_mutex);
  const auto it = upload_candidates.find(id);
  if (it == upload_candidates.end()) return std::nullopt;
  return it->second;
}

void TemplateServiceState::forget_upload_candidate(const std::string& id) {
  std::lock_guard guard(candidate_mutex);
  upload_candidates.erase(id);
}

std::optional<FileStamp> file_stamp(const fs::path& path, std::string_view context) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw AppError::io(std::string(context) + std::strerror(errno));
  }
  return FileStamp{
      static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

fs::path template_file_path(const fs::path& data_root, std::string_view id) {
  return data_root / "templates" / std::string(id);
}

fs::path edit_session_folder(const fs::path& data_root, std::string_view id) {
  return data_root / ".template-edit" / std::string(id);
}

fs::path invalidation_marker(const fs::path& data_root, std::string_view id) {
  return data_root / ".template-edit-invalidated" / std::string(id);
}

bool edit_session_exists(const fs::path& data_root, std::string_view id) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(edit_session_folder(data_root, id), error));
}

bool edit_session_invalidated(const fs::path& data_root, std::string_view id) {
  std::error_code error;
  const auto status = fs::symlink_status(invalidation_marker(data_root, id), error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw AppError::io("inspect staged template invalidation marker: " + error.message());
  return fs::exists(status);
}

void write_invalidation_marker(const fs::path& data_root, std::string_view id,
                               std::string_view text) {
  const auto marker = invalidation_marker(data_root, id);
  std::error_code error;
  fs::create_directories(marker.parent_path(), error);
  if (error)
    throw AppError::io("create staged template invalidation directory: " + error.message());
  platform::write_file_atomic(
      marker, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void remove_invalidation_marker(const fs::path& data_root, std::string_view id) {
  platform::remove_file(invalidation_marker(data_root, id));
}

bool is_office_lock_file_name(std::string_view name) {
  return name.starts_with("~$") || (name.starts_with(".~lock.") && name.ends_with('#'));
}

bool has_office_lock_file(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return false;
    throw AppError::io("inspect template-edit session: " + error.message());
  }
  for (const auto& entry : it) {
    if (is_office_lock_file_name(entry.path().filename().string())) return true;
  }
  return false;
}

std::optional<std::int64_t> read_session_base_version(const fs::path& data_root,
                                                      std::string_view id) {
  try {
    const auto bytes =
        platform::read_file_if_exists(edit_session_folder(data_root, id) / ".base-version", 64);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

void advance_session_base_version(const fs::path& data_root, std::string_view id, std::int64_t from,
                                  std::int64_t to) {
  if (read_session_base_version(data_root, id) != from) return;
  const auto text = std::to_string(to);
  platform::write_file_atomic(
      edit_session_folder(data_root, id) / ".base-version",
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> read_template_source(const std::string& path, const std::string& format) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::read_file(path, templates::kMaxTemplateBytes + 1);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::validation("the template file is too large");
  } catch (const AppError& error) {
    throw AppError::validation("could not read the template file: " + error.message());
  }
  templates::validate_uploaded_template(bytes, format);
  return bytes;
}

bool needs_slot_marking(const records::TemplateConfig& config) {
  for (const auto& slot : config.image_slots)
    if (!slot.tag.empty()) return true;
  return config.table_slots && !config.table_slots->empty();
}

std::vector<std::uint8_t> mark_slots(std::vector<std::uint8_t> bytes, const std::string& format,
                                     const records::TemplateConfig& config) {
  if (!needs_slot_marking(config)) return bytes;
  std::vector<std::string> photo_tags;
  for (const auto& slot : config.image_slots) photo_tags.push_back(slot.tag);
  std::vector<std::string> table_tags;
  if (config.table_slots)
    for (const auto& slot : *config.table_slots) table_tags.push_back(slot.tag);
  try {
    return templates::fill_template_slots(std::move(bytes), format, photo_tags, table_tags).bytes;
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    throw AppError::io("template placeholder task failed");
  }
}

std::optional<std::string> read_small_text(const fs::path& path) {
  const auto bytes = platform::read_file_if_exists(path, 4096);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void warn_line(const std::string& text) { std::fprintf(stderr, "Warning: %s\n", text.c_str()); }

std::string error_class(const AppError& error) { return app_error_kind(error); }

}  // namespace keldrin::service
