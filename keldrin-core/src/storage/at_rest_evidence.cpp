#include "keldrin/core/storage/at_rest_evidence.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::file_crypto");
  return log;
}

constexpr std::string_view kMarkerStop =
    "Keldrin stopped because it could not read the at-rest encryption marker "
    "'secure/files-at-rest.version' "
    "inside the clinic data folder. It refuses to continue with a plaintext-tolerant file cipher, "
    "which would "
    "serve unencrypted bytes as document content. The file is usually held by antivirus/backup "
    "software, "
    "quarantined, or blocked by folder permissions: check that 'secure/files-at-rest.version' is "
    "readable "
    "(release any antivirus quarantine and check the folder's permissions), then start Keldrin "
    "again. Do not "
    "delete the clinic data folder and do not run initial setup.";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The database's own folder under the data folder. Documents never live there, and opening
// and closing the database's files from a process that has the database open would drop
// that process's SQLite locks (POSIX locks belong to the process, not the descriptor).
constexpr std::string_view kDatabaseFolderName = "db";

// Scans one folder; `first_failure` keeps the first failure met anywhere.
bool scan(const fs::path& folder, std::string& first_failure, bool top_level) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    const int error = errno;
    if (error == ENOENT) return false;
    if (first_failure.empty()) {
      first_failure = "a folder could not be listed (" + platform::os_error_text(error) + ")";
    }
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && first_failure.empty()) first_failure = "a folder could not be listed";
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (first_failure.empty())
        first_failure = "a file disappeared while the folder was being checked";
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if (top_level && name == kDatabaseFolderName) continue;
      if (scan(path, first_failure, false)) return true;
      continue;
    }
    // Anything else, a link included, is opened as a file (a link to a folder then fails
    // and is remembered; it is never descended into).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (first_failure.empty()) {
        first_failure = error == ENOENT
                            ? "a file disappeared while the folder was being checked"
                            : "a file could not be opened (" + platform::os_error_text(error) + ")";
      }
      continue;
    }
    std::array<std::uint8_t, kEnvelopePrefixSize> head{};
    std::size_t got = 0;
    bool failed = false;
    while (got < head.size()) {
      const ssize_t r = ::read(fd, head.data() + got, head.size() - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (first_failure.empty()) {
          first_failure = "a file could not be read (" + platform::os_error_text(errno) + ")";
        }
        failed = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (failed || got < head.size()) continue;
    if (detect_envelope_version_in(head) != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> read_at_rest_marker(const fs::path& data_folder) {
  const fs::path marker = data_folder / "secure" / "files-at-rest.version";
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  std::string text;
  bool unreadable = false;
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    unreadable = true;
  } else {
    char piece[4096];
    for (;;) {
      const ssize_t r = ::read(fd, piece, sizeof piece);
      if (r < 0) {
        if (errno == EINTR) continue;
        unreadable = true;
        break;
      }
      if (r == 0) break;
      text.append(piece, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (!unreadable && !util::is_valid_utf8(text)) unreadable = true;
  }
  if (unreadable) {
    logger()->error(
        "at-rest marker is present but unreadable; refusing to continue with a plaintext-tolerant "
        "file cipher "
        "marker={}",
        util::Redacted{});
    throw AppError::io(std::string(kMarkerStop));
  }
  if (auto value = parse_u32(text)) return value;
  logger()->warn(
      "at-rest marker is present but unparsable; treating the migration as incomplete so the next "
      "scan "
      "rewrites it marker={}",
      util::Redacted{});
  return std::nullopt;
}

AtRestEvidence scan_for_enveloped_files(const fs::path& folder) {
  std::string first_failure;
  if (scan(folder, first_failure, true))
    return {AtRestEvidence::Kind::Found, "encrypted files are present"};
  if (!first_failure.empty()) return {AtRestEvidence::Kind::Undetermined, first_failure};
  return {};
}

AtRestEvidence at_rest_evidence(const fs::path& data_folder) {
  try {
    if (read_at_rest_marker(data_folder) == kAtRestMigrationComplete) {
      return {AtRestEvidence::Kind::Found, "the at-rest encryption marker is present"};
    }
  } catch (const AppError&) {
    return {AtRestEvidence::Kind::Found,
            "the at-rest encryption marker exists but could not be read"};
  }
  return scan_for_enveloped_files(data_folder);
}

void guard_missing_file_key(const fs::path& data_folder) {
  const AtRestEvidence evidence = at_rest_evidence(data_folder);
  constexpr std::string_view kLead =
      "the file-encryption key is missing but this folder already contains encrypted files";
  switch (evidence.kind) {
    case AtRestEvidence::Kind::None:
      return;
    case AtRestEvidence::Kind::Found:
      throw AppError::crypto(
          std::string(kLead) + " (" + evidence.text +
          "). Refusing to create a new key, which would leave every existing document "
          "permanently unreadable. Restore secure/file-key.bin from a backup, or re-seal it "
          "from your Recovery Kit.");
    case AtRestEvidence::Kind::Undetermined:
      throw AppError::crypto(
          std::string(kLead) +
          ", and Keldrin could not verify whether this folder already holds encrypted files (" +
          evidence.text +
          "). Refusing to create a new key, which would be irreversible if it does. Check "
          "antivirus and folder permissions, then start Keldrin again.");
  }
}

void ensure_no_encrypted_files(const fs::path& data_folder) { guard_missing_file_key(data_folder); }

}  // namespace keldrin::storage
