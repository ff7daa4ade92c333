#include "keldrin/core/storage/backup_mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/backup_schedule.hpp"
#include "keldrin/core/storage/backup_status.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::backup_mirror");
  return log;
}

constexpr std::size_t kCopyPiece = 1'048'576;
std::atomic<bool> g_inbox_overlap{false};

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool inside_or_equal(const fs::path& inner, const fs::path& outer) {
  const std::vector<std::string> a = path_key_components(inner.lexically_normal());
  const std::vector<std::string> b = path_key_components(outer.lexically_normal());
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

}  // namespace

std::vector<std::string> path_key_components(const fs::path& path) {
  std::vector<std::string> components;
  for (const fs::path& component : path) {
    std::string text = component.native();
    if (text.empty()) continue;
    components.push_back(std::move(text));
  }
  return components;
}

bool paths_overlap(const fs::path& a, const fs::path& b) {
  return inside_or_equal(a, b) || inside_or_equal(b, a);
}

void check_mirror_folder(const fs::path& data_folder, const std::optional<fs::path>& backup_folder,
                         const fs::path& mirror_folder) {
  if (!mirror_folder.is_absolute()) {
    throw AppError::validation(
        "The mirror folder must be a full path (for example \\\\server\\share\\Keldrin).");
  }
  if (inside_or_equal(mirror_folder, data_folder)) {
    throw AppError::validation("The mirror folder must be outside the clinic data folder.");
  }
  if (backup_folder && paths_overlap(mirror_folder, *backup_folder)) {
    throw AppError::validation(
        "The mirror folder must be separate from the backup folder: not the same folder, not "
        "inside it, and not a "
        "folder that contains it. Choose a folder on another disk or another computer.");
  }
}

std::optional<std::string> sha256_file_hex(const fs::path& path) {
  try {
    return hash_whole_file(path);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> copy_file_verified(const fs::path& source, const fs::path& destination) {
  const fs::path part = destination.string() + ".part";
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return std::string(kMirrorSourceUnreadable);
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return std::string(kMirrorWriteFailed);
  }
  Sha256Sink digest;
  std::vector<std::uint8_t> buffer(kCopyPiece);
  std::optional<std::string> failure;
  while (!failure) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::string(kMirrorSourceUnreadable);
      break;
    }
    if (n == 0) break;
    digest.write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = std::string(kMirrorWriteFailed);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (!failure && ::fsync(out) != 0) failure = std::string(kMirrorWriteFailed);
  struct stat info {};
  const bool have_time = ::fstat(in, &info) == 0;
  ::close(in);
  if (::close(out) != 0 && !failure) failure = std::string(kMirrorWriteFailed);
  if (failure) {
    ::unlink(part.c_str());
    return failure;
  }
  if (have_time) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    (void)::utimensat(AT_FDCWD, part.c_str(), times, 0);
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    ::unlink(part.c_str());
    return std::string(kMirrorWriteFailed);
  }
  try {
    platform::flush_folder(destination.parent_path());
  } catch (const AppError&) {
  }
  const std::string expected = digest.finish_hex();
  if (sha256_file_hex(destination) != expected) {
    ::unlink(destination.c_str());
    return std::string(kMirrorVerifyFailed);
  }
  return std::nullopt;
}

void note_inbox_overlap(bool overlapping) {
  const bool before = g_inbox_overlap.exchange(overlapping);
  if (!before && overlapping) {
    logger()->warn(
        "backup mirror: the mirror folder overlaps the phone inbox folder; the copy is skipped "
        "until one of them is "
        "changed in Settings. The primary backup is unaffected");
  } else if (before && !overlapping) {
    logger()->info(
        "backup mirror: the mirror and the phone inbox folders no longer overlap; copies resume");
  }
}

std::string mirror_outcome_summary(const MirrorOutcome& outcome) {
  if (!outcome.error) {
    return fmt::format(
        "mirror copy of the scheduled backup verified ({} file(s) copied, {} pruned)",
        outcome.copied.size(), outcome.pruned);
  }
  return fmt::format(
      "mirror copy of the scheduled backup FAILED ({}); the primary backup is unaffected",
      mirror_status_from_text(*outcome.error));
}

MirrorOutcome mirror_scheduled_backup(const MirrorRequest& r) {
  MirrorOutcome outcome;
  const auto fail = [&](std::string_view word) {
    outcome.error = std::string(word);
    note_inbox_overlap(false);
    logger()->error(
        "backup mirror: the copy to the mirror folder failed; the primary backup is unaffected "
        "reason={}",
        word);
  };
  bool checked = true;
  try {
    check_mirror_folder(r.data_folder, r.backup_folder, r.mirror_folder);
  } catch (const AppError&) {
    fail(kMirrorInvalidFolder);
    checked = false;
  }
  if (checked && r.inbox_folder && paths_overlap(r.mirror_folder, *r.inbox_folder)) {
    outcome.error = std::string(kMirrorInboxOverlap);
    note_inbox_overlap(true);
  } else if (checked) {
    std::error_code ec;
    fs::create_directories(r.mirror_folder, ec);
    if (ec) {
      fail(kMirrorUnreachable);
    } else {
      std::vector<std::string> files;
      const auto base = read_sealed_base_file(r.backup_folder);
      if (base && *base != r.new_backup && is_safe_backup_file_name(*base) &&
          is_regular(r.backup_folder / *base)) {
        // A base already in the mirror is trusted only when it is the same file: a stale or
        // damaged copy would leave the mirrored differential without a usable base.
        const bool present = is_regular(r.mirror_folder / *base);
        if (!present ||
            sha256_file_hex(r.mirror_folder / *base) != sha256_file_hex(r.backup_folder / *base)) {
          files.push_back(*base);
        }
      }
      files.push_back(r.new_backup);
      for (const std::string& name : files) {
        if (auto word = copy_file_verified(r.backup_folder / name, r.mirror_folder / name)) {
          fail(*word);
          break;
        }
        outcome.copied.push_back(name);
      }
      const fs::path kit = r.backup_folder / kRecoveryKitCopy;
      if (!outcome.error && is_regular(kit)) {
        const fs::path mirrored = r.mirror_folder / kRecoveryKitCopy;
        std::error_code e1, e2;
        const bool same = is_regular(mirrored) &&
                          fs::file_size(kit, e1) == fs::file_size(mirrored, e2) && !e1 && !e2 &&
                          sha256_file_hex(kit) && sha256_file_hex(kit) == sha256_file_hex(mirrored);
        if (!same) {
          if (auto word = copy_file_verified(kit, mirrored)) {
            fail(*word);
          } else {
            outcome.copied.emplace_back(kRecoveryKitCopy);
          }
        }
      }
      if (!outcome.error) {
        note_inbox_overlap(false);
        if (r.keep > 0) outcome.pruned = prune_series(r.mirror_folder, r.keep, r.passphrase, base);
      }
    }
  }
  records::MirrorStatus status = read_mirror_status(r.data_folder);
  const std::string now = util::format_utc_millis(util::utc_now_millis());
  if (!outcome.error) {
    status = records::MirrorStatus{now, std::nullopt, std::nullopt};
  } else {
    status.last_error = std::string(mirror_status_from_text(*outcome.error));
    status.last_error_at = now;
  }
  try {
    write_status_file(r.data_folder / "backups" / kMirrorStatusFile, status);
  } catch (const AppError& error) {
    logger()->warn("backup mirror status not saved cause={}", error.text());
  }
  return outcome;
}

}  // namespace keldrin::storage
