#include "keldrin/core/storage/backup_notices.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/paths.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 14> kRestoreNotices = {
    "The clinic data was restored, but the backup's audit-log integrity key could not be "
    "installed. The audit chain "
    "cannot be verified and may report a key mismatch or tamper until the restore is re-run from "
    "the same backup.",
    "A restore attempt was interrupted. Check your clinic data before deciding whether to run the "
    "restore again from "
    "your backup file.",
    "A restore is waiting to be applied, but Keldrin could not read its restore marker or its "
    "staged data's "
    "completion token, so it refuses to open the clinic until it can. Nothing has been changed. "
    "Close any antivirus, "
    "backup or file-sync tool that scans the Keldrin data folder, then restart Keldrin. If this "
    "message returns after "
    "a restart, contact support and do not delete anything.",
    "The clinic restore did not reach a safe terminal state. Restore recovery or replay may remain "
    "armed, so Keldrin "
    "refuses to open the clinic. Do not use or modify the clinic. Preserve the Keldrin data folder "
    "and every "
    "available backup. Close any backup, sync, or antivirus tool that may be holding Keldrin "
    "files, then start "
    "Keldrin again so recovery can retry safely. If this message returns after a restart, contact "
    "support before "
    "retrying recovery.",
    "An interrupted restore could not continue because its source is incomplete; the clinic may be "
    "partially "
    "restored and needs manual recovery from a complete backup.",
    "A restore was pending but its staged data was incomplete, so it was skipped and your existing "
    "data is "
    "unchanged. Re-run the restore from your backup file.",
    "An interrupted restore could not continue because its source is unavailable; the clinic may "
    "be partially "
    "restored and needs manual recovery.",
    "Keldrin could not finish an interrupted restore. Preserve the current data and backup, then "
    "retry recovery "
    "after reviewing the failure.",
    "The pending restore could not finish. Preserve the current data and backup; Keldrin will "
    "retry recovery on the "
    "next launch when recovery remains armed.",
    "The clinic restore completed, but restore replay remains armed, so Keldrin refuses to open "
    "the clinic. Do not "
    "use or modify the clinic, and do not restart Keldrin. Preserve the Keldrin data folder and "
    "the original backup, "
    "then contact support.",
    "Keldrin found a restore marker but no restore data behind it, so nothing was changed at this "
    "start. If the "
    "restore you expected has not happened, run it again from your backup file; if your data "
    "already looks right, "
    "no action is needed.",
    "Your backup was restored and your data is correct. Another program is holding Keldrin's "
    "files, so the temporary "
    "copy could not be tidied up. Close any antivirus, backup or file-sync tool that scans the "
    "Keldrin data folder.",
    "The restore was stopped before anything was replaced: nothing was restored, and the clinic is "
    "exactly as it was "
    "before the restore. The staged copy was discarded; the backup file itself is untouched. "
    "Nothing will retry by "
    "itself: remove the cause named in the Keldrin log (often another program holding files in the "
    "data folder), "
    "then stage the restore again from the backup file.",
    "The clinic restore did not finish securing restored data. Restore recovery remains armed, so "
    "Keldrin refuses to "
    "open the clinic. Do not use or modify the clinic. Preserve the Keldrin data folder and the "
    "original backup. "
    "Close any backup, sync, or antivirus tool that may be holding Keldrin files, then start "
    "Keldrin again so "
    "recovery can finish safely. If this message returns after a restart, contact support before "
    "retrying recovery.",
};

constexpr std::array<std::string_view, 7> kRotationNotices = {
    "A pending key rotation was abandoned because manifest.bin was missing.",
    "A pending key rotation was abandoned because manifest.bin could not be unsealed on this "
    "Windows account.",
    "Key rotation is incomplete because one or more files could not be re-encrypted. It will "
    "resume on the next "
    "launch; documents remain readable through the rotation recovery path.",
    "A pending key rotation was not applied because its staged Recovery Kit is missing or damaged. "
    "Nothing has been "
    "changed. Create a new Recovery Kit and start the key change again.",
    "A key rotation set aside one or more pristine-original backup copies that could not be "
    "re-encrypted under the "
    "new key. Documents are unaffected and fully readable; the loss is that Restore original can "
    "no longer undo a "
    "past edit on those images.",
    "Your keys were changed, but saving the new Recovery Kit failed. Keldrin will try again the "
    "next time it starts. "
    "Until it succeeds, the existing Recovery Kit no longer matches this clinic. Check that the "
    "Keldrin folder is "
    "writable and not held by a backup, sync, or antivirus tool.",
    "Keldrin could not read manifest.bin, which holds the keys for a pending key change. This "
    "start-up changed "
    "nothing, and the pending key change remains armed. If an earlier attempt stopped part-way, "
    "some documents may "
    "not open until this is resolved. DO NOT delete or move manifest.bin or the Keldrin data "
    "folder. Close any "
    "backup, sync, or antivirus tool that may be holding Keldrin files and start Keldrin again. If "
    "this message "
    "returns after a restart, contact support before changing anything.",
};

// A notice file's text, or nothing when it is missing, not a regular file, unreadable or not
// UTF-8. A file that was read is deleted (a failed deletion is ignored).
std::optional<std::string> take_text_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!util::is_valid_utf8(text)) return std::nullopt;
  ::unlink(path.c_str());
  return text;
}

}  // namespace

std::string restore_failure_notice(std::string_view text) {
  for (std::string_view notice : kRestoreNotices) {
    if (text == notice) return std::string(notice);
  }
  return std::string(kGeneralRestoreNotice);
}

std::optional<std::string> take_restore_failed_marker(const fs::path& data_folder) {
  const auto text = take_text_file(data_folder / "restore_failed.marker");
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return restore_failure_notice(trimmed);
}

std::optional<RestoreSecondaryNotice> read_restore_secondary_notice(const fs::path& data_folder) {
  const auto text = take_text_file(data_folder / "restore_secondary_notice");
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed == "none") return RestoreSecondaryNotice::None;
  if (trimmed == "unchecked") return RestoreSecondaryNotice::Unchecked;
  return std::nullopt;
}

fs::path rotation_notice_fallback_path(const fs::path& data_folder) {
  std::string text = data_folder.string();
  if (!util::is_valid_utf8(text)) text = util::utf32_to_utf8(util::utf8_to_utf32(text));
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  while (!text.empty() && text.back() == '\\') text.pop_back();
  const std::string digest = sha256_hex(util::as_bytes(util::to_lower_full(text)));
  fs::path temp;
  try {
    temp = platform::user_temp_dir();
  } catch (const AppError&) {
    // An unusable private folder must not hide the notice: the system's one still works.
    temp = fs::temp_directory_path();
  }
  return temp / ("keldrin-rotation-failed-" + digest.substr(0, 16) + ".txt");
}

std::optional<std::string> collect_rotation_notice(const fs::path& data_folder) {
  std::string joined;
  for (const fs::path& path :
       {data_folder / "rotation_failed.marker", data_folder / ".kd-rotation-quarantine",
        rotation_notice_fallback_path(data_folder)}) {
    const auto text = take_text_file(path);
    if (!text) continue;
    const std::string_view trimmed = util::trim_unicode(*text);
    if (trimmed.empty()) continue;
    std::string_view notice = kGeneralRotationNotice;
    for (std::string_view known : kRotationNotices) {
      if (trimmed == known) notice = known;
    }
    if (!joined.empty()) joined += "\n\n";
    joined += notice;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace keldrin::storage
