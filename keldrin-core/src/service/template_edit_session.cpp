// Word-edit session pieces shared by the vault's own workstation and client workstations.

#include "template_edit_session.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/service/template_edit_copies.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

void write_meta(const fs::path& path, std::string_view text) {
  platform::write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string copy_base_name(std::string_view template_name) {
  std::string name = storage::truncate_file_name_chars(
      storage::replace_unsafe_name_chars(template_name), storage::kExportNameLimit);
  // A leading "~" or "." would make the copy look like a lock file or a hidden file.
  const auto start = name.find_first_not_of("~.");
  name = start == std::string::npos ? std::string() : name.substr(start);
  const auto text = name.find_first_not_of(" \t\r\n");
  name = text == std::string::npos ? std::string() : name.substr(text);
  return name.empty() ? "template" : name;
}

// The one docx/pptx/odt entry of the session folder (names starting with "." or "~$"
// ignored); nullopt without one.
std::optional<fs::path> find_staged_template_file(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    throw AppError::io("read template-edit dir: " + error.message());
  }
  std::optional<fs::path> found;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    if (name.starts_with('.') || name.starts_with("~$")) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string extension = name.substr(dot + 1);
    for (auto& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (extension != "docx" && extension != "pptx" && extension != "odt") continue;
    if (found)
      throw AppError::conflict("multiple template files were found in the staged edit session");
    found = entry.path();
  }
  return found;
}

std::int64_t modified_ms(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw AppError::io("stat staged template copy");
  const std::int64_t ms =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

BaseState base_sha_state(const fs::path& folder, const records::DocumentTemplate& current) {
  std::optional<std::string> base;
  try {
    base = read_small_text(folder / ".base-sha256");
  } catch (const AppError&) {
    return BaseState::unknown;
  }
  if (!base) return BaseState::no_base;
  if (!current.file_sha256) return BaseState::unknown;
  return ascii_iequals(*base, *current.file_sha256) ? BaseState::matches : BaseState::differs;
}

void write_sync_marker(const fs::path& folder, const std::string& digest, std::int64_t ms) {
  records::SyncMarker marker{static_cast<std::uint64_t>(ms), digest};
  write_meta(folder / ".synced", json::to_json_text(marker));
}

// The copy's bytes as the word processor left them, checked as a package of its format.
std::vector<std::uint8_t> read_checked_copy(const fs::path& copy, const std::string& format) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::read_file(copy, templates::kMaxTemplateBytes + 1);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::validation("the template file is too large");
  }
  templates::validate_uploaded_template(bytes, format);
  return bytes;
}

void warn_staged(const std::string& id, const std::string& what, const AppError& error) {
  warn_line("template " + id + " " + what + " (class=" + error_class(error) + ").");
}

records::TemplateSyncEntry entry_of(const std::string& id, records::TemplateSyncState state,
                                    std::int64_t version,
                                    const std::optional<records::SyncMarker>& marker,
                                    bool editor_lock) {
  records::TemplateSyncEntry entry;
  entry.template_id = id;
  entry.state = state;
  entry.version = version;
  if (marker) entry.synced_ms = static_cast<std::int64_t>(marker->modified_ms);
  entry.editor_lock_present = editor_lock;
  return entry;
}

// What a failed send tells the user; nullopt when the copy vanished.
std::optional<records::SyncFailureCode> classify_sync_failure(const AppError& error,
                                                              std::uint64_t size) {
  using Code = records::SyncFailureCode;
  switch (error.kind()) {
    case ErrorKind::Conflict:
      return error.message() == "multiple template files were found in the staged edit session"
                 ? Code::Ambiguous
                 : Code::Stale;
    case ErrorKind::NotFound:
      return Code::Invalidated;
    case ErrorKind::ValidationError:
      if (error.message() == kNoSession) return std::nullopt;
      if (error.message().starts_with("this staged edit session is stale after"))
        return Code::Invalidated;
      return size > templates::kMaxTemplateBytes ? Code::TooLarge : Code::InvalidFormat;
    default:
      return Code::Io;
  }
}

// Session folders that can be template sessions: real folders named by a canonical UUID.
std::vector<std::string> list_staged_template_ids(const fs::path& data_root) {
  std::vector<std::string> ids;
  std::error_code error;
  fs::directory_iterator it(data_root / ".template-edit", error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return ids;
    throw AppError::io("list template edit sessions: " + error.message());
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code status_error;
    if (!fs::is_directory(it->symlink_status(status_error)) || !util::is_canonical_uuid(name))
      continue;
    ids.push_back(name);
  }
  if (error) throw AppError::io("list template edit sessions: " + error.message());
  std::sort(ids.begin(), ids.end());
  return ids;
}

void release_copy_on_request(const fs::path& data_root, const std::string& id) {
  if (has_office_lock_file(edit_session_folder(data_root, id)))
    throw AppError::validation(kCloseWordFirst);
  if (!release_session_copy(data_root, id, ReleaseMode::IfNotOpen))
    throw AppError::validation(kCloseWordFirst);
}

void refuse_discard_of_live_session(const fs::path& data_root, const std::string& id) {
  if (edit_session_invalidated(data_root, id)) throw AppError::validation(kStaleAfterReplace);
  std::error_code error;
  (void)fs::symlink_status(edit_session_folder(data_root, id), error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return;
    throw AppError::io("inspect template-edit dir before discard: " + error.message());
  }
  throw AppError::validation(
      "this live staged edit session requires explicit confirmation before its working copy "
      "can be deleted");
}

std::optional<fs::path> reusable_staged_copy(const fs::path& data_root, const std::string& id,
                                             const records::DocumentTemplate& current) {
  const fs::path folder = edit_session_folder(data_root, id);
  std::error_code error;
  (void)fs::symlink_status(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    throw AppError::io("inspect template-edit session: " + error.message());
  }
  bool stale = read_session_base_version(data_root, id) != current.version;
  if (!stale) {
    switch (base_sha_state(folder, current)) {
      case BaseState::matches:
      case BaseState::no_base:
        break;
      case BaseState::differs:
        stale = true;
        break;
      case BaseState::unknown:
        warn_line("template " + id +
                  " edit-session content identity could not be established; the Word copy is "
                  "kept as it is.");
        throw AppError::conflict(kStaleSession);
    }
  }
  if (!stale) return find_staged_template_file(folder);
  write_invalidation_marker(data_root, id, kMarkerReplaced);
  if (!resolve_invalidated_session(data_root, id)) throw AppError::conflict(kStaleSession);
  return std::nullopt;
}

bool session_base_matches(const fs::path& data_root, const std::string& id,
                          const records::DocumentTemplate& current) {
  if (read_session_base_version(data_root, id) != current.version) return false;
  const auto base = base_sha_state(edit_session_folder(data_root, id), current);
  return base == BaseState::matches || base == BaseState::no_base;
}

SavedCopy read_copy_for_save(const fs::path& copy, const std::string& format) {
  SavedCopy saved;
  try {
    saved.modified_ms = modified_ms(copy);
  } catch (const AppError&) {
    throw AppError::validation(kNoSession);
  }
  saved.bytes = read_checked_copy(copy, format);
  saved.digest = util::sha256_hex(saved.bytes);
  return saved;
}

fs::path write_staged_copy(const fs::path& folder, const std::string& id,
                           const records::DocumentTemplate& current,
                           const std::vector<std::uint8_t>& content,
                           const std::optional<std::string>& owner) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw AppError::io("create template-edit dir: " + error.message());
  const fs::path copy = folder / (copy_base_name(current.name) + "." + current.output_format);
  // The copy goes out in the clear on purpose: the word processor opens it. It lives in the
  // data folder only while it is being edited.
  try {
    platform::write_file_atomic(copy, content);
  } catch (const AppError& failure) {
    throw AppError::io("stage template edit file: " + failure.message());
  }
  const std::string digest = util::sha256_hex(content);
  try {
    write_meta(folder / ".base-version", std::to_string(current.version));
    write_meta(folder / ".base-sha256", digest);
    if (owner) write_meta(folder / ".staged-by", *owner);
  } catch (const AppError&) {
    try {
      remove_session_folder_contents(folder);
    } catch (const AppError& discard) {
      warn_staged(id,
                  "edit-session metadata write failed and its unmarked copy could not be "
                  "discarded",
                  discard);
    }
    throw;
  }
  try {
    write_sync_marker(folder, digest, modified_ms(copy));
  } catch (const AppError& failure) {
    warn_staged(id, "was staged but its sync marker could not be written", failure);
  }
  try {
    platform::remove_file(folder / ".sync-failure");
  } catch (const AppError& failure) {
    warn_staged(id, "was staged but a stale sync-failure record could not be cleared", failure);
  }
  return copy;
}

void advance_session_after_save(const fs::path& folder, const std::string& id,
                                const records::DocumentTemplate& updated, const std::string& digest,
                                std::int64_t copy_ms) {
  try {
    write_meta(folder / ".base-version", std::to_string(updated.version));
  } catch (const AppError& failure) {
    warn_staged(id, "edit was saved but its edit-session version could not be advanced", failure);
  }
  try {
    if (updated.file_sha256) {
      write_meta(folder / ".base-sha256", *updated.file_sha256);
    } else {
      warn_line("template " + id +
                " edit was saved but the store reported no content digest; its edit session "
                "falls back to the version check.");
      platform::remove_file(folder / ".base-sha256");
    }
  } catch (const AppError& failure) {
    warn_staged(id, "edit was saved but its edit-session base could not be advanced", failure);
  }
  try {
    write_sync_marker(folder, digest, copy_ms);
  } catch (const AppError& failure) {
    warn_staged(id, "edit was saved but its sync marker could not be written", failure);
  }
  try {
    platform::remove_file(folder / ".sync-failure");
  } catch (const AppError& failure) {
    warn_staged(id, "edit was saved but its sync-failure record could not be cleared", failure);
  }
}

std::optional<SyncCopy> read_copy_for_sync(const fs::path& folder,
                                           records::TemplateSyncEntry& entry) {
  std::optional<fs::path> path;
  try {
    path = find_staged_template_file(folder);
  } catch (const AppError& error) {
    if (error.kind() != ErrorKind::Conflict) throw;
    entry.state = records::TemplateSyncState::Failed;
    entry.failure_code = records::SyncFailureCode::Ambiguous;
    return std::nullopt;
  }
  entry.state = records::TemplateSyncState::Missing;
  if (!path) return std::nullopt;
  SyncCopy copy;
  try {
    copy.modified_ms = modified_ms(*path);
    copy.bytes = platform::read_file(*path, templates::kMaxTemplateBytes + 1);
  } catch (const platform::FileTooLargeError&) {
    copy.bytes.assign(templates::kMaxTemplateBytes + 1, 0);
  } catch (const AppError&) {
    return std::nullopt;
  }
  copy.hash = util::sha256_hex(copy.bytes);
  return copy;
}

bool copy_matches_store(const SyncCopy& copy, const std::optional<records::SyncMarker>& marker,
                        const records::DocumentTemplate& current, bool try_marking) {
  if (marker && marker->content_sha256 == copy.hash) return true;
  if (!current.file_sha256) return false;
  if (*current.file_sha256 == copy.hash) return true;
  if (!try_marking || !needs_slot_marking(current.config)) return false;
  try {
    return util::sha256_hex(mark_slots(copy.bytes, current.output_format, current.config)) ==
           *current.file_sha256;
  } catch (const AppError&) {
    return false;
  }
}

void refresh_sync_marker(const fs::path& folder, const std::string& id,
                         const std::optional<records::SyncMarker>& marker, const SyncCopy& copy) {
  if (marker && marker->content_sha256 == copy.hash &&
      static_cast<std::int64_t>(marker->modified_ms) == copy.modified_ms)
    return;
  try {
    write_sync_marker(folder, copy.hash, copy.modified_ms);
  } catch (const AppError& failure) {
    warn_staged(id, "is in sync but its marker could not be written", failure);
  }
}

std::optional<records::SyncFailureCode> recorded_failure(const fs::path& folder,
                                                         const SyncCopy& copy) {
  const auto failure = records::read_sync_failure(folder / ".sync-failure");
  if (failure && failure->content_sha256 == copy.hash &&
      static_cast<std::int64_t>(failure->modified_ms) == copy.modified_ms)
    return failure->code;
  return std::nullopt;
}

std::optional<records::SyncFailureCode> record_sync_failure(const fs::path& folder,
                                                            const SyncCopy& copy,
                                                            const AppError& error,
                                                            std::int64_t now_ms) {
  const auto code = classify_sync_failure(error, copy.bytes.size());
  if (!code) return std::nullopt;
  records::SyncFailure record{static_cast<std::uint64_t>(copy.modified_ms), copy.hash, *code,
                              static_cast<std::uint64_t>(now_ms)};
  try {
    write_meta(folder / ".sync-failure", json::to_json_text(record));
  } catch (const AppError& failure) {
    throw AppError::io("write template sync failure: " + failure.message());
  }
  return code;
}

}  // namespace keldrin::service
