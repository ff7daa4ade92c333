#include "keldrin/core/storage/restore_guard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::restore_guard");
}

// Markers hold a few words; a larger file is not one this program wrote and reads as
// unreadable, which refuses.
constexpr std::size_t kMarkerReadLimit = 1 << 20;

struct TextRead {
  enum class Kind { Text, Missing, Failed };
  Kind kind = Kind::Missing;
  std::string text;
  std::string error_kind;  // Failed: the system's name of the error, or "invalid_data"
};

TextRead read_text(const fs::path& path) {
  TextRead read;
  try {
    const auto bytes = platform::read_file_if_exists(path, kMarkerReadLimit);
    if (!bytes) return read;
    read.text.assign(bytes->begin(), bytes->end());
    if (!util::is_valid_utf8(read.text)) {
      read.kind = TextRead::Kind::Failed;
      read.error_kind = "invalid_data";
      read.text.clear();
      return read;
    }
    read.kind = TextRead::Kind::Text;
  } catch (const platform::OsError& error) {
    read.kind = TextRead::Kind::Failed;
    const char* name = ::strerrorname_np(error.code());
    read.error_kind = name ? name : "other";
  } catch (const AppError&) {
    read.kind = TextRead::Kind::Failed;
    read.error_kind = "other";
  }
  return read;
}

}  // namespace

RestoreJournalState read_restore_journal(const fs::path& data_folder) {
  const TextRead read = read_text(data_folder / kRestoreJournalFile);
  switch (read.kind) {
    case TextRead::Kind::Missing:
      return {};
    case TextRead::Kind::Text:
      if (read.text.empty()) return {};
      return {RestoreJournalState::Kind::Present, read.text};
    case TextRead::Kind::Failed:
      logger()->error(
          "restore: the restore journal could not be read; recovery remains fail-closed kind={}",
          read.error_kind);
      return {RestoreJournalState::Kind::Unreadable, {}};
  }
  return {RestoreJournalState::Kind::Unreadable, {}};
}

void ensure_no_unfinished_restore(const fs::path& data_folder) {
  if (read_restore_journal(data_folder).kind != RestoreJournalState::Kind::Absent) {
    throw AppError::io(std::string(kUnfinishedRestoreText));
  }
}

PendingRestoreMarker read_pending_restore_marker(const fs::path& marker) {
  const TextRead read = read_text(marker);
  if (read.kind == TextRead::Kind::Missing) return {};
  if (read.kind == TextRead::Kind::Text) {
    const std::string_view trimmed = util::trim_white_space(read.text);
    if (trimmed.empty()) return {};
    return {PendingRestoreMarker::Kind::Present, std::string(trimmed)};
  }
  // What the path itself is decides, without following a link: only an empty regular file
  // is certainly no marker.
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
    return {PendingRestoreMarker::Kind::Unreadable, {}};
  }
  return {};
}

bool restore_already_applied(const fs::path& staged_folder) {
  struct stat info {};
  return ::lstat((staged_folder / kRestoreAppliedToken).c_str(), &info) == 0;
}

void check_pending_restore(const fs::path& data_folder) {
  const fs::path staged = data_folder / "backups" / kPendingRestoreFolder;
  if (restore_already_applied(staged)) return;
  const PendingRestoreMarker marker =
      read_pending_restore_marker(data_folder / kPendingRestoreMarkerFile);
  if (marker.kind == PendingRestoreMarker::Kind::Absent) return;
  struct stat info {};
  errno = 0;
  if (::lstat((staged / "keldrin.db").c_str(), &info) != 0 && errno == ENOENT) return;
  // Staged, or its presence cannot be established: refuse.
  throw AppError::io(std::string(marker.kind == PendingRestoreMarker::Kind::Unreadable
                                     ? kUnreadableRestoreMarkerText
                                     : kWaitingRestoreText));
}

std::string pending_restore_refusal_text(std::string_view error_text) {
  if (error_text == kUnreadableRestoreMarkerText || error_text == kWaitingRestoreText)
    return std::string(error_text);
  return std::string(kWaitingRestoreText);
}

}  // namespace keldrin::storage
