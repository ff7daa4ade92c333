#include "keldrin/core/storage/backup_verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;

namespace {

// Five attempts with four pauses of 100 ms: long enough for a scanner to let go of a file
// it opened, short enough for the caller's blocking worker.
constexpr int kCleanupAttempts = 5;
constexpr std::chrono::milliseconds kCleanupPause{100};

std::shared_ptr<spdlog::logger> verify_logger() {
  return util::get_logger("keldrin_core::storage::backup_verify");
}

std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void keep_later(std::optional<std::chrono::system_clock::time_point>& newest,
                std::chrono::system_clock::time_point candidate) {
  if (!newest || candidate > *newest) newest = candidate;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Lists the folder open at `fd` (taking ownership of it). Every entry gives its own time (a
// link's, never its target's); each real sub-folder is also queued for its own walk.
void scan_folder(platform::UniqueFd fd, const fs::path& dir, std::vector<fs::path>& pending,
                 std::optional<std::chrono::system_clock::time_point>& newest) {
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd.get()));
  if (!listing) return;
  fd.release();  // the listing owns it now
  const int dir_fd = ::dirfd(listing.get());
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    keep_later(newest, to_time_point(st.st_mtim));
    if (S_ISDIR(st.st_mode)) pending.push_back(dir / entry->d_name);
  }
}

}  // namespace

fs::path backups_dir_name(const fs::path& data_dir) { return data_dir / kBackupsDirName; }

records::RestoreVerificationReport not_checked_report(std::string subject) {
  records::RestoreVerificationReport report;
  report.subject = std::move(subject);
  report.checked_at = util::format_utc_millis(std::chrono::system_clock::now());
  report.audit_chain = "not_checked";
  report.ok = false;
  report.restorable_by_this_version = true;
  report.integrity_ok = false;
  return report;
}

records::RestoreVerificationReport finish_report(records::RestoreVerificationReport report,
                                                 std::chrono::steady_clock::time_point started) {
  report.ok = report.problems.empty();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  report.duration_ms = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
  return report;
}

void bounded_warning_list(std::uint64_t& count, std::vector<std::string>& list,
                          std::string sentence) {
  ++count;
  if (count <= kMaxListedPerKind) {
    list.push_back(std::move(sentence));
  } else if (count == kMaxListedPerKind + 1) {
    list.emplace_back(kFurtherProblemsNotice);
  }
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would make the file system see a shorter name than the one that was checked.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

void backup_scratch_cleanup(const fs::path& scratch_dir) {
  for (int attempt = 1; attempt <= kCleanupAttempts; ++attempt) {
    std::error_code ec;
    // A folder that is already gone needs neither an attempt nor a pause.
    if (fs::symlink_status(scratch_dir, ec).type() == fs::file_type::not_found) return;
    try {
      platform::remove_tree_no_follow(scratch_dir);
      return;
    } catch (const AppError& error) {
      verify_logger()->debug("backup verification: scratch removal failed attempt={} error={}",
                             attempt, app_error_kind(error));
    }
    if (attempt < kCleanupAttempts) std::this_thread::sleep_for(kCleanupPause);
  }
  verify_logger()->warn(
      "backup verification: the decrypted scratch folder could not be removed yet; the next "
      "start removes it");
}

std::optional<std::chrono::system_clock::time_point> newest_modification_time(const fs::path& dir) {
  std::optional<std::chrono::system_clock::time_point> newest;
  // The folder the caller named is followed like any path it passes; below it, nothing is.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) newest = to_time_point(st.st_mtim);
  platform::UniqueFd root_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return newest;

  // Explicit work list rather than recursion: a deep tree must not exhaust the stack.
  std::vector<fs::path> pending;
  scan_folder(std::move(root_fd), dir, pending, newest);
  while (!pending.empty()) {
    fs::path sub = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW: a folder swapped for a link after it was listed is not entered.
    platform::UniqueFd fd(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    scan_folder(std::move(fd), sub, pending, newest);
  }
  return newest;
}

std::string_view mirror_status_from_text(std::string_view text) {
  static constexpr std::array kWords = {
      kMirrorUnreachable,   kMirrorWriteFailed,      kMirrorVerifyFailed, kMirrorInboxOverlap,
      kMirrorInvalidFolder, kMirrorSourceUnreadable, kMirrorUnknown};
  for (std::string_view word : kWords) {
    if (word == text) return word;
  }
  return kMirrorUnknown;
}

}  // namespace keldrin::storage
