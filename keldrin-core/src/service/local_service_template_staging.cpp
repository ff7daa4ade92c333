// Word-edit copies of templates on the workstation that owns the vault: staging a plain copy
// of the template's current file for the word processor, saving the edited copy back as the
// next version, and reading it back. A copy is reused only while its recorded base (version
// and content digest) still matches the template; a stale copy is settled first and never
// removed while a word processor holds it.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/records/sync_markers.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/service/template_edit_copies.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/template_repository.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"
#include "template_edit_session.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

std::string LocalService::save_template_edits(std::string template_id) const {
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  const fs::path folder = edit_session_folder(data_root(), template_id);
  if (edit_session_invalidated(data_root(), template_id) &&
      !resolve_invalidated_session(data_root(), template_id))
    throw AppError::validation(kStaleAfterReplace);
  const auto current = current_template_with_digest(template_id);
  templates::check_template_output_format(current.output_format);

  if (const auto existing = reusable_staged_copy(data_root(), template_id, current))
    return existing->string();
  const auto content = read_stored_template_file(template_id);
  return write_staged_copy(folder, template_id, current, content, std::nullopt).string();
}

records::DocumentTemplate LocalService::get_template_edit_state(
    std::string template_id, std::int64_t expected_version) const {
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  return save_staged_copy(template_id, expected_version);
}

records::DocumentTemplate LocalService::save_staged_copy(const std::string& template_id,
                                                         std::int64_t expected_version) const {
  const fs::path folder = edit_session_folder(data_root(), template_id);
  const auto copy = find_staged_template_file(folder);
  if (!copy) throw AppError::validation(kNoSession);
  const auto current = current_template_with_digest(template_id);
  if (expected_version != current.version ||
      !session_base_matches(data_root(), template_id, current))
    throw AppError::conflict(kStaleSession);
  const auto saved = read_copy_for_save(*copy, current.output_format);
  const auto& bytes = saved.bytes;

  // The row moves on only with the file; a file that cannot be written moves the row once
  // more and re-bases the session on it.
  templates::TemplateFileCommitHooks hooks;
  hooks.prepare = [&](std::span<const std::uint8_t> copy_bytes,
                      const records::TemplateConfig& config) {
    return mark_template_slots({copy_bytes.begin(), copy_bytes.end()}, current.output_format,
                               config);
  };
  hooks.store = [&](const std::string& id, std::int64_t version,
                    std::span<const std::uint8_t> stored) {
    return write_template_file(id, stored, version);
  };
  hooks.advance_session = [&](std::int64_t from, std::int64_t to) {
    advance_session_base_version(data_root(), template_id, from, to);
  };
  const records::DocumentTemplate updated =
      templates::commit_template_file(pool(), current, bytes, hooks);
  advance_session_after_save(folder, template_id, updated, saved.digest, saved.modified_ms);
  template_state().forget_upload_candidate(template_id);
  return updated;
}

records::Bytes LocalService::get_template_sync_status(std::string template_id) const {
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  const fs::path folder = edit_session_folder(data_root(), template_id);
  const auto copy = find_staged_template_file(folder);
  if (!copy) throw AppError::validation(kNoSession);
  const auto current = current_template_with_digest(template_id);
  if (!session_base_matches(data_root(), template_id, current))
    throw AppError::conflict(kStaleSession);
  return read_checked_copy(*copy, current.output_format);
}

}  // namespace keldrin::service

namespace keldrin::service {

records::TemplateSyncEntry LocalService::sync_staged_template(const std::string& id,
                                                              bool send) const {
  using State = records::TemplateSyncState;
  auto guard = util::KeyedMutex::lock(template_state().locks, id);
  const fs::path folder = edit_session_folder(data_root(), id);
  const auto marker = records::read_sync_marker(folder / ".synced");
  const bool editor_lock = has_office_lock_file(folder);
  records::DocumentTemplate current;
  try {
    current = current_template_with_digest(id);
  } catch (const AppError& error) {
    if (error.kind() == ErrorKind::NotFound)
      return entry_of(id, State::Invalidated, 0, marker, editor_lock);
    throw;
  }
  const auto entry = [&](State state) {
    return entry_of(id, state, current.version, marker, editor_lock);
  };
  if (edit_session_invalidated(data_root(), id)) return entry(State::Invalidated);
  if (!session_base_matches(data_root(), id, current)) return entry(State::Stale);
  auto settled = entry(State::Missing);
  const auto copy = read_copy_for_sync(folder, settled);
  if (!copy) return settled;
  const std::string& hash = copy->hash;
  const std::int64_t copy_ms = copy->modified_ms;
  const auto with_time = [&](State state) {
    auto result = entry(state);
    result.modified_ms = copy_ms;
    return result;
  };

  if (copy_matches_store(*copy, marker, current, true)) {
    if (!send) return with_time(State::Synced);
    refresh_sync_marker(folder, id, marker, *copy);
    template_state().forget_upload_candidate(id);
    auto synced = with_time(State::Synced);
    synced.synced_ms = copy_ms;
    return synced;
  }
  if (const auto code = recorded_failure(folder, *copy)) {
    auto failed = with_time(State::Failed);
    failed.failure_code = code;
    return failed;
  }
  if (!send) return with_time(State::Pending);
  // A copy is sent only once a pass finds it as the previous pass left it: the user has
  // stopped typing and the word processor has finished writing it.
  if (template_state().upload_candidate_of(id) != std::make_pair(hash, copy_ms)) {
    template_state().record_upload_candidate(id, hash, copy_ms);
    return with_time(State::Pending);
  }
  try {
    const auto updated = save_staged_copy(id, current.version);
    auto imported = entry_of(id, State::Imported, updated.version,
                             records::read_sync_marker(folder / ".synced"), editor_lock);
    imported.modified_ms = copy_ms;
    return imported;
  } catch (const AppError& error) {
    template_state().forget_upload_candidate(id);
    const auto code = record_sync_failure(
        folder, *copy, error, clock()().time_since_epoch() / std::chrono::milliseconds(1));
    if (!code) return with_time(State::Missing);
    auto failed = with_time(State::Failed);
    failed.failure_code = code;
    return failed;
  }
}

std::vector<records::TemplateSyncEntry> LocalService::read_staged_template_file(bool send) const {
  std::vector<records::TemplateSyncEntry> entries;
  for (const auto& id : list_staged_template_ids(data_root())) {
    try {
      entries.push_back(sync_staged_template(id, send));
    } catch (const AppError& failure) {
      warn_staged(id, "edit-session sync pass failed", failure);
    }
  }
  return entries;
}

}  // namespace keldrin::service
