// Replacing a template's row and file while Word-edit copies of it may exist, and the
// removal of those copies on request: copies of the old file are marked stale before the
// catalogue changes, the mark is taken back when the change is refused or rolled back, and a
// copy is never removed while a word processor holds it.

#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/service/template_edit_copies.hpp"
#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/templates/template_repository.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "local_service_frame.hpp"
#include "template_edit_session.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

// True when this call wrote the marker (so a refusal must take it back).
bool invalidate_before_replacement(const fs::path& data_root, const std::string& id) {
  std::error_code error;
  const auto status = fs::status(edit_session_folder(data_root, id), error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return false;
    throw AppError::io("inspect template-edit session before replacement: " + error.message());
  }
  if (!fs::is_directory(status))
    throw AppError::io("template-edit session path is not a directory");
  if (edit_session_invalidated(data_root, id)) return false;
  write_invalidation_marker(data_root, id, kMarkerReplaced);
  return true;
}

void take_back_marker(const fs::path& data_root, const std::string& id, bool wrote,
                      const char* situation) {
  if (!wrote) return;
  try {
    remove_invalidation_marker(data_root, id);
  } catch (const AppError& failure) {
    warn_line(std::string("failed to restore a staged template edit session after a ") + situation +
              " (class=" + error_class(failure) + ").");
  }
}

}  // namespace

void LocalService::check_live_edit_before_commit(const records::DocumentTemplate& current) const {
  const fs::path folder = edit_session_folder(data_root(), current.id);
  std::error_code error;
  const auto status = fs::status(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return;
    throw AppError::io("inspect template-edit session before commit: " + error.message());
  }
  if (!fs::is_directory(status)) return;
  if (edit_session_invalidated(data_root(), current.id)) return;
  if (read_session_base_version(data_root(), current.id) != current.version) return;
  try {
    const auto base = read_small_text(folder / ".base-sha256");
    const auto digest = compute_template_file_sha256(current.id, current.version);
    if (base && digest && !ascii_iequals(*base, *digest)) return;
  } catch (const AppError&) {
  }
  if (has_office_lock_file(folder) || copy_has_unsynced_changes(folder))
    throw AppError::validation(kLiveHostEdit);
}

records::DocumentTemplate LocalService::apply_template_update(
    records::UpdateTemplateRequest request, const records::DocumentTemplate& current,
    std::optional<std::vector<std::uint8_t>> bytes) const {
  const std::string& id = current.id;
  if (bytes) check_live_edit_before_commit(current);
  templates::merge_optional_fields(request.config, current.config);
  if (bytes) {
    bytes = mark_template_slots(std::move(*bytes), request.output_format, request.config);
  } else if (needs_slot_marking(request.config)) {
    try {
      auto stored = read_stored_template_file(id);
      auto marked = mark_template_slots(stored, request.output_format, request.config);
      if (marked != stored) {
        check_live_edit_before_commit(current);
        bytes = std::move(marked);
      }
    } catch (const AppError& failure) {
      if (failure.message() == kLiveHostEdit) throw;
      warn_line("template " + id +
                "'s stored file could not be given its photo-slot placeholders (class=" +
                error_class(failure) + "); the metadata-only update leaves it as it is.");
    }
  }
  const bool wrote_marker = bytes && invalidate_before_replacement(data_root(), id);
  records::DocumentTemplate updated;
  try {
    updated = templates::template_repository::update(
        pool(), id, request.name, request.output_format, request.config, request.expected_version);
  } catch (const AppError&) {
    take_back_marker(data_root(), id, wrote_marker, "refused replacement");
    throw;
  }
  if (!bytes) {
    try {
      advance_session_base_version(data_root(), id, current.version, updated.version);
    } catch (const AppError& failure) {
      warn_line("template " + id + " was updated but its edit-session version could not be " +
                "advanced (class=" + error_class(failure) + ").");
    }
    return updated;
  }
  try {
    updated.file_sha256 = write_template_file(id, *bytes, updated.version);
    return updated;
  } catch (const AppError& write_error) {
    try {
      const auto rolled_back = templates::template_repository::update(
          pool(), id, current.name, current.output_format, current.config, updated.version);
      take_back_marker(data_root(), id, wrote_marker, "rolled-back replacement");
      try {
        advance_session_base_version(data_root(), id, current.version, rolled_back.version);
      } catch (const AppError& failure) {
        warn_line("template " + id +
                  " catalog rollback restored the row but its edit-session version could not be "
                  "advanced (class=" +
                  error_class(failure) + ").");
      }
    } catch (const AppError& failure) {
      warn_line(
          "template " + id +
          " file write failed and the catalog rollback also failed (class=" + error_class(failure) +
          "); the row and stored file may disagree \xE2\x80\x94 re-upload the template.");
    }
    throw write_error;
  }
}

records::DocumentTemplate LocalService::update_template(
    records::UpdateTemplateRequest request, std::optional<std::string> source_path) const {
  refuse_path_chars(request.id, "id");
  std::optional<std::vector<std::uint8_t>> bytes;
  if (source_path) {
    templates::template_repository::get(pool(), request.id);
    bytes = read_template_source(*source_path, request.output_format);
  }
  auto guard = util::KeyedMutex::lock(template_state().locks, request.id);
  const auto current = templates::template_repository::get(pool(), request.id);
  if (!bytes && request.output_format != current.output_format)
    throw AppError::validation(
        "changing a template's format requires uploading a new file in that format");
  return apply_template_update(std::move(request), current, std::move(bytes));
}

records::DocumentTemplate LocalService::upload_template_edit(records::UpdateTemplateRequest request,
                                                             records::Bytes content) const {
  refuse_path_chars(request.id, "id");
  // The format decides how the file is checked: one that has no fill engine is refused
  // before anything is read or the catalogue changes.
  templates::check_template_output_format(request.output_format);
  templates::validate_uploaded_template(content, request.output_format);
  auto guard = util::KeyedMutex::lock(template_state().locks, request.id);
  const auto current = templates::template_repository::get(pool(), request.id);
  return apply_template_update(std::move(request), current, std::move(content));
}

void LocalService::commit_template_edit(std::string template_id) const {
  refuse_path_chars(template_id, "id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  check_live_edit_before_commit(templates::template_repository::get(pool(), template_id));
}

void LocalService::release_template_edit_copy(std::string template_id) const {
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  release_copy_on_request(data_root(), template_id);
}

void LocalService::discard_template_edits(std::string template_id) const {
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  refuse_discard_of_live_session(data_root(), template_id);
}

void LocalService::dispose_edit_session_after_delete(const std::string& id) const {
  bool gone = false;
  bool invalidated = true;
  try {
    invalidated = edit_session_invalidated(data_root(), id);
  } catch (const AppError&) {
  }
  if (invalidated) {
    try {
      gone = resolve_invalidated_session(data_root(), id);
    } catch (const AppError&) {
      gone = false;
    }
  } else {
    bool locked = true;
    try {
      locked = has_office_lock_file(edit_session_folder(data_root(), id));
    } catch (const AppError&) {
    }
    if (!locked) {
      try {
        gone = release_session_copy(data_root(), id, ReleaseMode::IfNotOpen);
      } catch (const AppError& failure) {
        warn_line("template " + id +
                  " was deleted but its staged edit session could not be discarded (class=" +
                  error_class(failure) + ").");
      }
    }
  }
  if (gone || !edit_session_exists(data_root(), id)) return;
  try {
    write_invalidation_marker(data_root(), id, kMarkerDeleted);
  } catch (const AppError&) {
    warn_line("template " + id +
              " was deleted but its retained edit session could not be marked for collection "
              "(class=io).");
  }
}

}  // namespace keldrin::service
