#include "keldrin/core/service/template_edit_copies.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/exclusive_delete.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/records/sync_markers.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetadataNames[] = {".synced", ".staged-by", ".base-sha256",
                                               ".base-version", ".sync-failure"};

bool is_metadata_name(std::string_view name) {
  for (const auto meta : kMetadataNames) {
    if (name == meta) return true;
    if (name.size() == meta.size() + 4 && name.starts_with(meta) && name.ends_with(".tmp"))
      return true;
  }
  return false;
}

bool is_template_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return extension == "docx" || extension == "pptx" || extension == "odt";
}

// The one template file of a real session folder; nullopt when there is none or several.
std::optional<fs::path> single_template_file(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return std::nullopt;
  std::optional<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    std::error_code status_error;
    if (!is_template_file_name(name) || !fs::is_regular_file(entry.symlink_status(status_error)))
      continue;
    if (found) return std::nullopt;
    found = entry.path();
  }
  if (error) return std::nullopt;
  return found;
}

std::optional<std::string> file_digest(const fs::path& path) {
  try {
    return util::sha256_hex(platform::read_file(path, 64u << 20, platform::LinkPolicy::Refuse));
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Lock files, read leniently: a folder that cannot be listed counts as held.
bool held_by_word_processor(const fs::path& folder) {
  try {
    return has_office_lock_file(folder);
  } catch (const AppError&) {
    return true;
  }
}

void remove_entry(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return;
    throw AppError::io("discard template edit: " + error.message());
  }
  if (fs::is_directory(status)) {
    platform::remove_tree_no_follow(path);
  } else {
    platform::remove_file(path);
  }
}

}  // namespace

bool copy_is_clean(const fs::path& folder) {
  try {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    const auto marker = records::read_sync_marker(folder / ".synced");
    if (!marker) return false;
    std::optional<fs::path> template_file;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const auto name = entry.path().filename().string();
      if (!util::is_valid_utf8(name)) return false;
      std::error_code status_error;
      const auto status = entry.symlink_status(status_error);
      if (status_error) return false;
      if (is_office_lock_file_name(name)) continue;
      if (!fs::is_regular_file(status)) return false;
      if (is_metadata_name(name)) continue;
      if (!is_template_file_name(name) || template_file) return false;
      template_file = entry.path();
    }
    if (error || !template_file) return false;
    return file_digest(*template_file) == marker->content_sha256;
  } catch (const AppError&) {
    return false;
  }
}

bool copy_has_unsynced_changes(const fs::path& folder) {
  try {
    const auto marker = records::read_sync_marker(folder / ".synced");
    if (!marker) return false;
    const auto file = single_template_file(folder);
    if (!file) return true;
    return file_digest(*file) != marker->content_sha256;
  } catch (const AppError&) {
    return true;
  }
}

void remove_session_folder_contents(const fs::path& folder) {
  std::error_code error;
  const auto status = fs::symlink_status(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return;
    throw AppError::io("discard template edit: " + error.message());
  }
  if (!fs::is_directory(status)) {
    platform::remove_file(folder);  // a link or a stray file, never followed
    return;
  }
  std::vector<fs::path> first;
  std::vector<fs::path> metadata;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code entry_error;
    const bool plain = fs::is_regular_file(entry.symlink_status(entry_error));
    (plain && is_metadata_name(entry.path().filename().string()) ? metadata : first)
        .push_back(entry.path());
  }
  if (error) throw AppError::io("discard template edit: " + error.message());
  // Metadata last: a removal that stops part-way still reads as a session.
  for (const auto& path : first) remove_entry(path);
  for (const auto& path : metadata) remove_entry(path);
  fs::remove(folder, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw AppError::io("discard template edit: " + error.message());
}

ReleaseOutcome release_session_folder(const fs::path& folder, ReleaseMode mode) {
  if (held_by_word_processor(folder)) return ReleaseOutcome::kept;
  if (mode == ReleaseMode::IfUnchangedSinceSync && copy_has_unsynced_changes(folder))
    return ReleaseOutcome::kept;
  if (mode == ReleaseMode::IfClean && !copy_is_clean(folder)) return ReleaseOutcome::kept;
  if (held_by_word_processor(folder)) return ReleaseOutcome::kept;
  if (const auto file = single_template_file(folder)) {
    if (platform::delete_if_not_open(*file) == platform::ExclusiveDelete::held)
      return ReleaseOutcome::kept;
  }
  remove_session_folder_contents(folder);
  return ReleaseOutcome::removed;
}

bool release_session_copy(const fs::path& data_root, std::string_view id, ReleaseMode mode) {
  ReleaseOutcome outcome;
  try {
    outcome = release_session_folder(edit_session_folder(data_root, id), mode);
  } catch (const platform::OsError& error) {
    if (error.code() == EBUSY || error.code() == ETXTBSY) {
      local_service_log()->warn(
          "release of a Word-edit copy stopped part-way: another process holds a file; the "
          "rest is kept");
      return false;
    }
    throw AppError::io("discard template edit: " + error.message());
  }
  if (outcome == ReleaseOutcome::kept) return false;
  remove_invalidation_marker(data_root, id);
  return true;
}

bool resolve_invalidated_session(const fs::path& data_root, std::string_view id) {
  std::error_code error;
  (void)fs::symlink_status(edit_session_folder(data_root, id), error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory)
      throw AppError::io("inspect invalidated template-edit session: " + error.message());
    remove_invalidation_marker(data_root, id);
    return true;
  }
  if (has_office_lock_file(edit_session_folder(data_root, id))) return false;
  try {
    return release_session_copy(data_root, id, ReleaseMode::IfClean);
  } catch (const AppError& failure) {
    warn_line("template " + std::string(id) +
              " has a clean invalidated edit session that could not be removed (class=" +
              error_class(failure) + ").");
    return false;
  }
}

namespace {

enum class MarkerState { none, replaced_or_unreadable, deleted };

MarkerState marker_state(const fs::path& data_root, const std::string& name) {
  try {
    const auto bytes =
        platform::read_file_if_exists(invalidation_marker(data_root, name), 1u << 20);
    if (!bytes) return MarkerState::none;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()),
                                std::min<std::size_t>(bytes->size(), 64));
    return text == kMarkerDeleted ? MarkerState::deleted : MarkerState::replaced_or_unreadable;
  } catch (const AppError&) {
    return MarkerState::replaced_or_unreadable;
  }
}

ReleaseMode mode_of(MarkerState state) {
  switch (state) {
    case MarkerState::none:
      return ReleaseMode::IfUnchangedSinceSync;
    case MarkerState::replaced_or_unreadable:
      return ReleaseMode::IfClean;
    case MarkerState::deleted:
      return ReleaseMode::IfNotOpen;
  }
  return ReleaseMode::IfClean;
}

// The entry's own modification time, or for a folder the latest of it and its children's.
std::optional<fs::file_time_type> newest_time(const fs::path& path) {
  std::error_code error;
  auto newest = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  if (fs::is_directory(path, error)) {
    for (const auto& child : fs::directory_iterator(path, error)) {
      std::error_code child_error;
      const auto time = fs::last_write_time(child.path(), child_error);
      if (!child_error) newest = std::max(newest, time);
    }
  }
  return newest;
}

void purge_invalidation_markers(const fs::path& data_root) {
  const auto folder = data_root / ".template-edit-invalidated";
  std::error_code error;
  if (!fs::exists(fs::status(folder, error))) return;
  try {
    platform::remove_tree_no_follow(folder);
  } catch (const AppError& failure) {
    std::fprintf(stderr, "Warning: failed to purge template-edit invalidation markers %s: %s\n",
                 (".template-edit-invalidated in the data folder"), failure.message().c_str());
  }
}

}  // namespace

void purge_abandoned_edit_copies(const fs::path& data_root, std::chrono::nanoseconds min_age) {
  const fs::path root = data_root / ".template-edit";
  std::error_code error;
  const auto status = fs::symlink_status(root, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory)
      throw AppError::io("inspect the template staging root: " + error.message());
    purge_invalidation_markers(data_root);
    return;
  }
  if (!fs::is_directory(status))
    throw AppError::io("the template staging root is a link, not a directory; nothing was purged");
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(root, error)) entries.push_back(entry.path());
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      purge_invalidation_markers(data_root);
      return;
    }
    throw AppError::io("list the template staging root: " + error.message());
  }
  const auto now = fs::file_time_type::clock::now();
  bool kept = false;
  std::optional<AppError> first_failure;
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    const MarkerState state = marker_state(data_root, name);
    const auto newest = newest_time(path);
    if (!newest || now < *newest || now - *newest < min_age) {
      kept = true;
      continue;
    }
    std::error_code entry_error;
    const bool folder = fs::is_directory(fs::symlink_status(path, entry_error));
    if (folder && held_by_word_processor(path)) {
      kept = true;
      continue;
    }
    if (folder) {
      const bool condition_met =
          state == MarkerState::deleted ||
          (state == MarkerState::none ? !copy_has_unsynced_changes(path) : copy_is_clean(path));
      if (!condition_met) {
        kept = true;
        continue;
      }
    }
    try {
      if (folder) {
        if (release_session_folder(path, mode_of(state)) == ReleaseOutcome::kept) {
          kept = true;
          continue;
        }
      } else {
        platform::remove_file(path);
      }
    } catch (const AppError& failure) {
      if (!first_failure) first_failure = failure;
      continue;
    }
    if (state == MarkerState::none) continue;
    if (state == MarkerState::deleted) {
      if (util::is_canonical_uuid(name)) {
        local_service_log()->warn(
            "removed the abandoned Word-edit copy of a deleted template template_id={}", name);
      } else {
        local_service_log()->warn("removed the abandoned Word-edit copy of a deleted template");
      }
    }
    try {
      remove_invalidation_marker(data_root, name);
    } catch (const AppError& failure) {
      std::fprintf(stderr, "Warning: failed to remove a template-edit invalidation marker (%s).\n",
                   failure.message().c_str());
    }
  }
  if (first_failure) throw *first_failure;
  if (kept) return;
  fs::remove(root, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw AppError::io("remove the template staging root: " + error.message());
  purge_invalidation_markers(data_root);
}

}  // namespace keldrin::service
