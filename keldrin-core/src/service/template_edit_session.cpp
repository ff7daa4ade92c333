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

}  // namespace keldrin::service
