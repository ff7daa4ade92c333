#include "keldrin/core/db/at_rest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "db/db_log.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"

namespace keldrin::db {

using namespace std::chrono_literals;

std::string_view db_file_operation_text(DbFileOperation operation) {
  switch (operation) {
    case DbFileOperation::NoDatabase:
      return "there is no Keldrin database at";
    case DbFileOperation::PresenceUnverified:
      return "Existing Keldrin database presence could not be verified";
    case DbFileOperation::ExportTargetCreation:
      return "Database export target creation failed";
    case DbFileOperation::EncryptedAttach:
      return "Encrypted database export target attach failed";
    case DbFileOperation::PlaintextAttach:
      return "Plaintext database export target attach failed";
    case DbFileOperation::LiveProbe:
      return "Interrupted at-rest migration live-database probe failed";
    case DbFileOperation::RecoveryCopyProbe:
      return "Interrupted at-rest migration recovery-copy probe failed";
    case DbFileOperation::RecoveryCopyRestore:
      return "Interrupted at-rest migration recovery-copy restore failed";
    case DbFileOperation::PlaintextCopyCleanup:
      return "At-rest migration plaintext-copy cleanup failed";
    case DbFileOperation::MigrationCheckpoint:
      return "At-rest migration WAL checkpoint before export failed";
    case DbFileOperation::BackupCheckpoint:
      return "Portable backup WAL checkpoint before export failed";
    case DbFileOperation::BootHeal:
      return "Boot heal for interrupted at-rest migration failed";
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
  platform::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw AppError::io("open db for header check: " + platform::os_error_text(errno));
  std::array<std::uint8_t, 16> header{};
  std::size_t got = 0;
  try {
    got = platform::read_up_to(fd.get(), header);
  } catch (const platform::OsError&) {
    return false;  // a file that cannot be read is not a plaintext database
  }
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
  if (live == Presence::Unknown)
    throw AppError::io(db_file_operation_message(DbFileOperation::LiveProbe));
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
  const platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw AppError::io(db_file_operation_message(DbFileOperation::ExportTargetCreation));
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

void rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                     bool replace) {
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

void rename_no_replace_with_retries(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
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
  const platform::UniqueFd fd(
      ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw platform::OsError(errno);
  const std::string text = line + "\n";
  platform::write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  platform::flush_fd(fd.get());
}

// The list is a handful of short lines; a list far longer than that is not one this program
// wrote, and reading it whole would only cost memory.
constexpr std::size_t kMaxLeftoverListBytes = 1024 * 1024;

// The lines of a list; none when it does not exist. Throws OsError when it cannot be read,
// so that the list stays for the next attempt instead of being dropped unread.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  const std::optional<std::vector<std::uint8_t>> bytes =
      platform::read_file_if_exists(file, kMaxLeftoverListBytes, platform::LinkPolicy::Refuse);
  if (!bytes) return lines;
  std::string line;
  for (const std::uint8_t byte : *bytes) {
    if (byte != '\n') {
      line.push_back(static_cast<char>(byte));
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::size_t count_lines_quietly(const std::filesystem::path& file) noexcept {
  try {
    return read_lines(file).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The data folder of a database or of its leftover list, both of which lie in its "db" folder.
std::filesystem::path data_folder_of(const std::filesystem::path& beside_database) {
  return std::filesystem::absolute(beside_database).lexically_normal().parent_path().parent_path();
}

// The only plaintext copies that this program makes and may leave behind: the snapshot of
// a portable backup, "backups/.kdbk-export-" + 16 lowercase hex digits + ".tmpdb", named
// relative to the data folder. A list entry of any other form (an absolute path, "..", the
// database itself) is never deleted, whoever wrote it into the list.
bool is_plaintext_copy_entry(std::string_view entry) {
  constexpr std::string_view kFolder = "backups/";
  constexpr std::string_view kPrefix = ".kdbk-export-";
  constexpr std::string_view kSuffix = ".tmpdb";
  constexpr std::size_t kHexDigits = 16;
  if (entry.size() != kFolder.size() + kPrefix.size() + kHexDigits + kSuffix.size()) return false;
  if (!entry.starts_with(kFolder)) return false;
  entry.remove_prefix(kFolder.size());
  if (!entry.starts_with(kPrefix) || !entry.ends_with(kSuffix)) return false;
  const std::string_view digits = entry.substr(kPrefix.size(), kHexDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The list entry of a copy: its name relative to the data folder, or nullopt when the copy
// is not one that is ever listed.
std::optional<std::string> leftover_entry(const std::filesystem::path& leftover_list,
                                          const std::filesystem::path& file) {
  const std::filesystem::path relative =
      std::filesystem::absolute(file).lexically_normal().lexically_relative(
          data_folder_of(leftover_list));
  std::string entry = relative.generic_string();
  if (!is_plaintext_copy_entry(entry)) return std::nullopt;
  return entry;
}

// True when the folder that holds listed copies is a real folder: a link in its place could
// point the deletes anywhere.
bool copies_folder_is_real(const std::filesystem::path& data_folder) {
  struct stat info {};
  return ::lstat((data_folder / "backups").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
    const std::optional<std::string> entry = leftover_entry(leftover_list_, file);
    if (!entry) throw platform::OsError(EINVAL);
    append_line(leftover_list_, *entry);
    detail::at_rest_logger()->warn(
        "a temporary plaintext database copy could not be deleted; it is deleted at the next "
        "open of the vault");
  } catch (const AppError& error) {
    detail::at_rest_logger()->error(
        "a temporary plaintext database copy could not be deleted nor listed for a later "
        "delete; it holds patient data in plaintext error_kind={}",
        app_error_kind(error));
  } catch (const std::exception&) {
    // The path could not even be resolved (the working folder is gone): still only logged,
    // since a release must never throw.
    detail::at_rest_logger()->error(
        "a temporary plaintext database copy could not be deleted nor listed for a later "
        "delete; it holds patient data in plaintext");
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
    const std::filesystem::path data_folder = data_folder_of(database);
    std::vector<std::string> remaining;
    std::size_t skipped = 0;
    for (const auto& line : read_lines(taking)) {
      if (!is_plaintext_copy_entry(line) || !copies_folder_is_real(data_folder)) {
        ++skipped;
        continue;
      }
      const std::filesystem::path file = data_folder / line;
      struct stat info {};
      // Only files are ever listed; a folder under a listed name is not ours to delete.
      if (::lstat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      if (!delete_with_side_files_once(file)) remaining.push_back(line);
    }
    if (skipped > 0) {
      detail::at_rest_logger()->warn(
          "entries of the list of plaintext database copies were skipped: not a copy this program "
          "makes skipped={}",
          skipped);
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
    return count_lines_quietly(list) + count_lines_quietly(taking);
  } catch (const std::exception&) {
    detail::at_rest_logger()->warn(
        "the list of plaintext database copies to delete could not be worked through; retried "
        "at the next open");
    return count_lines_quietly(list) + count_lines_quietly(taking);
  }
}

}  // namespace keldrin::db
