#include "keldrin/core/db/at_rest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>
#include <vector>

#include "db/db_log.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::db {

using namespace std::chrono_literals;

std::string_view db_file_operation_text(DbFileOperation operation) {
  switch (operation) {
    case DbFileOperation::NoDatabase: return "there is no Keldrin database at";
    case DbFileOperation::PresenceUnverified: return "Existing Keldrin database presence could not be verified";
    case DbFileOperation::ExportTargetCreation: return "Database export target creation failed";
    case DbFileOperation::EncryptedAttach: return "Encrypted database export target attach failed";
    case DbFileOperation::PlaintextAttach: return "Plaintext database export target attach failed";
    case DbFileOperation::LiveProbe: return "Interrupted at-rest migration live-database probe failed";
    case DbFileOperation::RecoveryCopyProbe: return "Interrupted at-rest migration recovery-copy probe failed";
    case DbFileOperation::RecoveryCopyRestore: return "Interrupted at-rest migration recovery-copy restore failed";
    case DbFileOperation::PlaintextCopyCleanup: return "At-rest migration plaintext-copy cleanup failed";
    case DbFileOperation::MigrationCheckpoint: return "At-rest migration WAL checkpoint before export failed";
    case DbFileOperation::BackupCheckpoint: return "Portable backup WAL checkpoint before export failed";
    case DbFileOperation::BootHeal: return "Boot heal for interrupted at-rest migration failed";
  }
  return "Database file operation failed";
}

std::string db_file_operation_message(DbFileOperation operation) {
  return std::string(db_file_operation_text(operation)) + ": <redacted>";
}

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += std::string(suffix);
  return result;
}

bool plaintext_probe(const std::filesystem::path& database) {
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw AppError::io("open db for header check: " + platform::os_error_text(errno));
  std::array<char, 16> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char kPlainHeader[16] = "SQLite format 3";  // with its terminating zero
  return got == header.size() && std::memcmp(header.data(), kPlainHeader, 16) == 0;
}

std::optional<platform::FileLock> migrating_lock(const std::filesystem::path& database) {
  try {
    return platform::FileLock::try_lock(path_with_suffix(database, ".migrating-lock"));
  } catch (const platform::OsError& error) {
    throw AppError::io("open migration lock: " + error.message());
  }
}

namespace {

enum class Presence { Present, Absent, Unknown };

Presence presence(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return Presence::Present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

void remove_ignoring_failure(const std::filesystem::path& path) {
  try {
    remove_file_with_retries(path);
  } catch (const platform::OsError&) {
    // Callers delete leftovers that the next attempt deletes again.
  }
}

}  // namespace

void recover_interrupted_migration(const std::filesystem::path& database) {
  const auto old_copy = path_with_suffix(database, ".migrating-old");
  const auto enc_tmp = path_with_suffix(database, ".enc-tmp");

  const Presence live = presence(database);
  if (live == Presence::Unknown) throw AppError::io(db_file_operation_message(DbFileOperation::LiveProbe));
  const Presence old = presence(old_copy);
  if (old == Presence::Unknown) {
    throw AppError::io(db_file_operation_message(DbFileOperation::RecoveryCopyProbe));
  }
  if (live == Presence::Absent && old == Presence::Present) {
    // Stopped between the two renames: the plaintext database waits in .migrating-old. A
    // database that reappeared at D meanwhile is never overwritten.
    try {
      rename_no_replace_with_retries(old_copy, database);
    } catch (const platform::OsError&) {
      throw AppError::io(db_file_operation_message(DbFileOperation::RecoveryCopyRestore));
    }
  }
  if (presence(database) != Presence::Present) return;
  if (presence(old_copy) != Presence::Present) {
    remove_ignoring_failure(enc_tmp);
    return;
  }
  try {
    remove_file_with_retries(old_copy);
  } catch (const platform::OsError&) {
    detail::at_rest_logger()->warn(
        "{}. Delete the `keldrin.db.migrating-old` sibling manually; it holds pre-encryption "
        "patient data in plaintext.",
        db_file_operation_message(DbFileOperation::PlaintextCopyCleanup));
  }
  remove_ignoring_failure(enc_tmp);
}

void create_export_target(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw AppError::io(db_file_operation_message(DbFileOperation::ExportTargetCreation));
  ::close(fd);
}

void remove_file_with_retries(const std::filesystem::path& path) {
  // 10 attempts 50 ms apart: about half a second, long enough for a scanner's brief hold.
  constexpr int kAttempts = 10;
  std::exception_ptr last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      platform::remove_file(path);
      return;
    } catch (const platform::OsError&) {
      last = std::current_exception();
    }
    std::this_thread::sleep_for(50ms);
  }
  if (presence(path) == Presence::Absent) return;
  std::rethrow_exception(last);
}

namespace {

void rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  // Retries for 5 s: a file held by a backup or sync tool is usually released within a second
  // or two; a longer wait would only delay the error a user has to act on.
  constexpr auto kBudget = 5s;
  constexpr auto kMaxDelay = std::chrono::duration<double, std::milli>(500);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double, std::milli> delay(50);
  for (;;) {
    try {
      if (replace) {
        platform::rename_replace(from, to);
      } else {
        platform::rename_no_replace(from, to);
      }
      return;
    } catch (const platform::OsError& error) {
      if (!replace && platform::is_already_exists(error)) throw;
      if (std::chrono::steady_clock::now() - start >= kBudget) throw;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 1.5, kMaxDelay);
  }
}

}  // namespace

void rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to) {
  rename_retrying(from, to, true);
}

void rename_no_replace_with_retries(const std::filesystem::path& from, const std::filesystem::path& to) {
  rename_retrying(from, to, false);
}

// ---- Temporary plaintext database files and their leftovers ----

namespace {

constexpr std::array<std::string_view, 4> kSideSuffixes = {"", "-wal", "-shm", "-journal"};

// One attempt per side file; answers whether every file is gone.
bool delete_with_side_files_once(const std::filesystem::path& file) {
  bool all_gone = true;
  for (std::string_view suffix : kSideSuffixes) {
    try {
      platform::remove_file(path_with_suffix(file, suffix));
    } catch (const platform::OsError&) {
      all_gone = false;
    }
  }
  return all_gone;
}

void append_line(const std::filesystem::path& list, const std::string& line) {
  // One write of a short line to an O_APPEND file lands whole even when another process
  // appends at the same moment.
  const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw platform::OsError(errno);
  const std::string text = line + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = errno;
  const bool ok = n == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw platform::OsError(n < 0 ? error : EIO);
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::filesystem::path plaintext_leftover_list(const std::filesystem::path& database) {
  return path_with_suffix(database, ".plaintext-leftovers");
}

TempDatabaseFile::TempDatabaseFile(std::filesystem::path file, std::filesystem::path leftover_list)
    : file_(std::move(file)), leftover_list_(std::move(leftover_list)) {}

TempDatabaseFile::TempDatabaseFile(TempDatabaseFile&& other) noexcept
    : file_(std::move(other.file_)), leftover_list_(std::move(other.leftover_list_)) {
  other.file_.reset();
}

TempDatabaseFile& TempDatabaseFile::operator=(TempDatabaseFile&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    leftover_list_ = std::move(other.leftover_list_);
    other.file_.reset();
  }
  return *this;
}

TempDatabaseFile::~TempDatabaseFile() { release(); }

void TempDatabaseFile::disarm() noexcept { file_.reset(); }

void TempDatabaseFile::release() noexcept {
  if (!file_) return;
  const std::filesystem::path file = std::move(*file_);
  file_.reset();
  bool left_behind = false;
  for (std::string_view suffix : kSideSuffixes) {
    const auto path = path_with_suffix(file, suffix);
    // 11 attempts, 20 ms apart after the first.
    bool gone = false;
    for (int attempt = 0; attempt < 11 && !gone; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(20ms);
      try {
        platform::remove_file(path);
        gone = true;
      } catch (const platform::OsError&) {
      }
    }
    left_behind = left_behind || !gone;
  }
  if (!left_behind) return;
  try {
    if (leftover_list_.empty()) throw platform::OsError(ENOENT);
    append_line(leftover_list_, std::filesystem::absolute(file).string());
    detail::at_rest_logger()->warn(
        "a temporary plaintext database copy could not be deleted; it is deleted at the next "
        "open of the vault");
  } catch (const AppError& error) {
    detail::at_rest_logger()->error(
        "a temporary plaintext database copy could not be deleted nor listed for a later "
        "delete; it holds patient data in plaintext error_kind={}",
        app_error_kind(error));
  }
}

std::size_t retry_plaintext_leftovers(const std::filesystem::path& database) {
  const auto list = plaintext_leftover_list(database);
  const auto taking = path_with_suffix(list, ".taking");
  if (presence(list) == Presence::Absent && presence(taking) == Presence::Absent) return 0;
  try {
    // One process at a time works through the list; another one skips until its next open.
    auto lock = migrating_lock(database);
    if (!lock) return 0;
    // Take the list aside, so that copies listed while this runs land in a new list. A taken
    // list from an interrupted run is worked through first.
    if (presence(list) == Presence::Present) {
      if (presence(taking) == Presence::Present) {
        for (const auto& line : read_lines(list)) append_line(taking, line);
        platform::remove_file(list);
      } else {
        platform::rename_no_replace(list, taking);
      }
    }
    std::vector<std::string> remaining;
    for (const auto& line : read_lines(taking)) {
      const std::filesystem::path file(line);
      struct stat info {};
      // Only files are ever listed; a folder under a listed name is not ours to delete.
      if (::lstat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      if (!delete_with_side_files_once(file)) remaining.push_back(line);
    }
    for (const auto& line : remaining) append_line(list, line);
    platform::remove_file(taking);
    if (!remaining.empty()) {
      detail::at_rest_logger()->warn(
          "temporary plaintext database copies could still not be deleted; retried at the next "
          "open remaining={}",
          remaining.size());
    }
    return remaining.size();
  } catch (const AppError& error) {
    detail::at_rest_logger()->warn(
        "the list of plaintext database copies to delete could not be worked through; retried "
        "at the next open error_kind={}",
        app_error_kind(error));
    return read_lines(list).size() + read_lines(taking).size();
  }
}

}  // namespace keldrin::db
