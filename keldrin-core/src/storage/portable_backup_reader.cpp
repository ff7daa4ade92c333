#include "keldrin/core/storage/portable_backup_reader.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/storage/restore_verify.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::portable_backup");
}

// Walk limits.
constexpr std::uint64_t kMaxEntryCount = 5'000'000;
// Inline content of an unsealed backup's content entry.
constexpr std::uint64_t kMaxInlineContent = 8ull * 1024 * 1024 * 1024;
constexpr std::uint64_t kMaxSealContent = 1024;
constexpr std::size_t kWriteBufferSize = 8192;
constexpr std::size_t kHashPiece = 1024 * 1024;
// Removal of the extraction scratch folder.
constexpr int kRemoveAttempts = 11;
constexpr auto kRemovePause = std::chrono::milliseconds(20);

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> open_or_corrupt(std::span<const std::uint8_t> sealed,
                                          const BackupKey& key, std::span<const std::uint8_t> ad) {
  try {
    return open_sealed(sealed, key, ad);
  } catch (const AppError&) {
    throw corrupt_backup_error();
  }
}

int open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw AppError::io(fmt::format("open backup file {}: {}", util::Redacted{path},
                                   platform::os_error_text(errno)));
  }
  return fd;
}

struct SealCheck {
  bool sealed = false;
  std::uint64_t seal_index = 0;
  std::optional<std::string> recorded;
  bool verified = false;
};

SealCheck plan_seal_check(const HeaderJson& header) {
  SealCheck check;
  if (!header.seal) return check;
  if (*header.seal != kBackupSealVersion) throw newer_version_error();
  if (header.entry_count == 0) throw corrupt_backup_error();
  check.sealed = true;
  check.seal_index = header.entry_count - 1;
  return check;
}

enum class EntryRole { Seal, Metadata, Content };

EntryRole classify_entry(const SealCheck& check, std::uint64_t index, std::string_view name,
                         bool differential) {
  if (!check.sealed) {
    return name == kSealEntryName || name == kBaselineEntryName ? EntryRole::Metadata
                                                                : EntryRole::Content;
  }
  if (index == check.seal_index) {
    if (name != kSealEntryName) throw corrupt_backup_error();
    return EntryRole::Seal;
  }
  if (name == kSealEntryName) throw corrupt_backup_error();
  if (name == kBaselineEntryName) {
    if (index != 0 || differential) throw corrupt_backup_error();
    return EntryRole::Metadata;
  }
  return EntryRole::Content;
}

using PieceSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads one content entry in either form, handing each authenticated piece to `sink`.
// `on_inline` runs before an inline blob is read (the restore refuses it there).
void read_content(BackupHashingReader& reader, const BackupKey& key, std::uint64_t index,
                  bool refuse_inline, const PieceSink& sink) {
  const std::uint64_t marker = reader.read_u64();
  if (marker != kStreamedEntryMarker) {
    if (refuse_inline) throw corrupt_backup_error();
    if (marker > kMaxInlineContent + kSealOverhead)
      throw AppError::validation(std::string(kBlockTooLargeText));
    std::vector<std::uint8_t> blob;
    try {
      blob.resize(static_cast<std::size_t>(marker));
    } catch (const std::bad_alloc&) {
      throw AppError::io("Not enough memory to read a block of this backup.");
    }
    reader.read_exact(blob);
    const std::vector<std::uint8_t> plain = open_or_corrupt(blob, key, {});
    sink(plain);
    return;
  }
  const std::vector<std::uint8_t> meta_blob = read_length_prefixed(reader, kSmallBlobCap);
  const std::vector<std::uint8_t> meta =
      open_or_corrupt(meta_blob, key, backup_meta_associated_data(index));
  if (meta.size() != 12) throw corrupt_backup_error();
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | meta[static_cast<std::size_t>(i)];
  std::uint32_t chunk_size = 0;
  for (int i = 11; i >= 8; --i) chunk_size = (chunk_size << 8) | meta[static_cast<std::size_t>(i)];
  if (chunk_size < kBackupMinChunkSize || chunk_size > kBackupMaxChunkSize)
    throw corrupt_backup_error();
  const std::uint64_t chunks = size == 0 ? 1 : (size + chunk_size - 1) / chunk_size;
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < chunks; ++k) {
    const std::vector<std::uint8_t> blob =
        read_length_prefixed(reader, std::uint64_t{chunk_size} + kSealOverhead);
    const std::vector<std::uint8_t> plain =
        open_or_corrupt(blob, key, backup_chunk_associated_data(index, k, size));
    const std::uint64_t expected = k + 1 < chunks ? chunk_size : size - total;
    if (plain.size() != expected) throw corrupt_backup_error();
    total += plain.size();
    sink(plain);
  }
  if (total != size) throw corrupt_backup_error();
}

std::vector<std::uint8_t> read_metadata_entry(BackupHashingReader& reader, const BackupKey& key) {
  const std::uint64_t marker = reader.read_u64();
  if (marker != kStreamedEntryMarker) {
    if (marker > kMaxBaselineSize + kSealOverhead)
      throw AppError::validation(std::string(kCorruptBaselineText));
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(marker));
    reader.read_exact(blob);
    return open_or_corrupt(blob, key, {});
  }
  // A streamed metadata entry always carries the entry index 0 in its associated data.
  std::vector<std::uint8_t> collected;
  const std::vector<std::uint8_t> meta_blob = read_length_prefixed(reader, kSmallBlobCap);
  const std::vector<std::uint8_t> meta =
      open_or_corrupt(meta_blob, key, backup_meta_associated_data(0));
  if (meta.size() != 12) throw corrupt_backup_error();
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | meta[static_cast<std::size_t>(i)];
  std::uint32_t chunk_size = 0;
  for (int i = 11; i >= 8; --i) chunk_size = (chunk_size << 8) | meta[static_cast<std::size_t>(i)];
  if (chunk_size < kBackupMinChunkSize || chunk_size > kBackupMaxChunkSize)
    throw corrupt_backup_error();
  const std::uint64_t chunks = size == 0 ? 1 : (size + chunk_size - 1) / chunk_size;
  for (std::uint64_t k = 0; k < chunks; ++k) {
    const std::vector<std::uint8_t> blob =
        read_length_prefixed(reader, std::uint64_t{chunk_size} + kSealOverhead);
    const std::vector<std::uint8_t> plain =
        open_or_corrupt(blob, key, backup_chunk_associated_data(0, k, size));
    const std::uint64_t expected = k + 1 < chunks ? chunk_size : size - collected.size();
    if (plain.size() != expected) throw corrupt_backup_error();
    if (collected.size() + plain.size() > kMaxBaselineSize) {
      throw AppError::validation(std::string(kCorruptBaselineText));
    }
    collected.insert(collected.end(), plain.begin(), plain.end());
  }
  if (collected.size() != size) throw corrupt_backup_error();
  return collected;
}

void verify_seal_entry(BackupHashingReader& reader, SealCheck& check, const BackupKey& key) {
  const std::uint64_t length = reader.read_u64();
  if (length > kMaxSealContent) throw corrupt_backup_error();
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(length));
  reader.read_exact(blob);
  const std::vector<std::uint8_t> plain = open_or_corrupt(blob, key, {});
  SealJson seal_record;
  try {
    seal_record = read_seal_json(as_text(plain));
  } catch (const AppError&) {
    throw corrupt_backup_error();
  }
  if (!check.recorded || seal_record.version != kBackupSealVersion ||
      seal_record.sha256 != *check.recorded) {
    throw corrupt_backup_error();
  }
  check.verified = true;
}

// What a walk does with each content entry: `index`, `name`; reads the entry's content.
using ContentAction = std::function<void(std::uint64_t index, const std::string& name)>;
using MetadataAction =
    std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)>;

struct WalkCounts {
  std::uint64_t entry_count = 0;
  std::uint64_t metadata = 0;
};

WalkCounts walk_entries(OpenedBackup& backup, const ContentAction& on_content,
                        const MetadataAction& on_metadata) {
  BackupHashingReader& reader = *backup.reader;
  WalkCounts counts;
  counts.entry_count = reader.read_u64();
  if (counts.entry_count > kMaxEntryCount || counts.entry_count != backup.header.entry_count) {
    throw AppError::validation("Corrupt backup (entry count).");
  }
  SealCheck check = plan_seal_check(backup.header);
  const bool differential = is_differential_header(backup.header);
  for (std::uint64_t index = 0; index < counts.entry_count; ++index) {
    if (check.sealed && index == check.seal_index) check.recorded = reader.digest_hex();
    const std::vector<std::uint8_t> sealed_name = read_small_blob(reader);
    const std::vector<std::uint8_t> name_bytes = open_or_corrupt(sealed_name, backup.key, {});
    const std::string name(as_text(name_bytes));
    if (!util::is_valid_utf8(name)) throw AppError::validation("corrupt backup (entry path)");
    validate_entry_path(name);
    switch (classify_entry(check, index, name, differential)) {
      case EntryRole::Seal:
        verify_seal_entry(reader, check, backup.key);
        ++counts.metadata;
        break;
      case EntryRole::Metadata:
        on_metadata(name, read_metadata_entry(reader, backup.key));
        ++counts.metadata;
        break;
      case EntryRole::Content:
        on_content(index, name);
        break;
    }
  }
  if (check.sealed && !check.verified) throw corrupt_backup_error();
  return counts;
}

void authenticate_entry_content(OpenedBackup& backup, std::uint64_t index) {
  read_content(*backup.reader, backup.key, index, backup.header.seal.has_value(),
               [](std::span<const std::uint8_t>) {});
}

// The entries a restore writes: the database, the clinic folders, and the receipts that
// let the restored audit chain verify.
bool is_restored_entry(std::string_view name) {
  if (name == kDatabaseEntryName) return true;
  const auto slash = name.find('/');
  const std::string_view first = name.substr(0, slash);
  if (first == "patients" || first == "library" || first == "templates") return true;
  return first == "secure" && name.find('/', slash + 1) == std::string_view::npos &&
         name.ends_with(".receipt");
}

fs::path entry_target(const fs::path& target, std::string_view name) {
  fs::path path = target;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    path /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBufferSize); }
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kWriteBufferSize) flush();
    if (bytes.size() >= kWriteBufferSize) {
      write_all(bytes);
      return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  void flush() {
    write_all(buffer_);
    buffer_.clear();
  }
  void close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      throw backup_io_error(platform::os_error_text(errno));
    }
    fd_ = -1;
  }

 private:
  void write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw backup_io_error(platform::os_error_text(errno));
      if (n == 0) throw backup_io_error("failed to write whole buffer");
      done += static_cast<std::size_t>(n);
    }
  }
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

void restore_entry(OpenedBackup& backup, const fs::path& target, std::uint64_t index,
                   const std::string& name) {
  const bool is_database = name == kDatabaseEntryName;
  const fs::path final_path =
      is_database ? target / std::string(kDatabaseEntryName) : entry_target(target, name);
  const fs::path written = is_database ? target / "keldrin.db.partial" : final_path;
  std::error_code error;
  fs::create_directories(written.parent_path(), error);
  if (error) {
    throw AppError::io(fmt::format("create restore stage directory {}: {}",
                                   util::Redacted{written.parent_path()},
                                   platform::os_error_text(error.value())));
  }
  const int fd =
      ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw AppError::io(fmt::format("write restore stage file {}: {}", util::Redacted{written},
                                   platform::os_error_text(errno)));
  }
  try {
    BufferedFile file(fd);
    read_content(*backup.reader, backup.key, index, backup.header.seal.has_value(),
                 [&](std::span<const std::uint8_t> piece) { file.write(piece); });
    file.flush();
    file.close();
  } catch (...) {
    ::unlink(written.c_str());
    throw;
  }
  if (is_database && ::rename(written.c_str(), final_path.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(written.c_str());
    throw AppError::io(fmt::format("publish restore stage file {}: {}", util::Redacted{final_path},
                                   platform::os_error_text(rename_error)));
  }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_regular_not_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file when it is a regular file whose whole digest matches.
bool base_file_matches_digest(std::string_view digest, const fs::path& candidate) {
  if (!is_regular_not_link(candidate)) return false;
  try {
    return equal_ignoring_ascii_case(hash_whole_file(candidate), digest);
  } catch (const AppError&) {
    return false;
  }
}

void apply_differential_deletions(const fs::path& target, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    validate_entry_path(name);
    const fs::path path = entry_target(target, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw AppError::io(fmt::format("apply deletion from differential backup {}: {}",
                                     util::Redacted{path}, platform::os_error_text(errno)));
    }
  }
}

void remove_folder_quietly(const fs::path& folder) {
  try {
    platform::remove_tree_no_follow(folder);
  } catch (const AppError&) {
    // The sweep of the backups folder removes what is left.
  }
}

}  // namespace

OpenedBackup open_backup_at_path(const fs::path& path, std::string_view passphrase) {
  return open_backup_for_reading(open_for_reading(path), passphrase);
}

BackupSummary read_backup_summary(const fs::path& path, std::string_view passphrase) {
  const OpenedBackup opened = open_backup_at_path(path, passphrase);
  return {opened.header.created_at, opened.header.base_file, opened.header.base_digest,
          is_differential_header(opened.header)};
}

void validate_entry_path(std::string_view name) {
  const auto refuse = [] {
    throw AppError::validation("Backup contains an unexpected entry path.");
  };
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.front() == '/') {
    refuse();
  }
  if (name == kDatabaseEntryName) return;
  if (name.find('/') == std::string_view::npos) refuse();
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || is_reserved_device_name(part) ||
        part.back() == ' ' || part.back() == '.') {
      refuse();
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

bool is_safe_backup_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find(':') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

db::Key32 parse_audit_key_hex(std::string_view text) {
  if (text.size() != 64) throw AppError::validation("corrupt backup (audit key length)");
  const auto bytes = util::hex_decode(text);
  if (!bytes) throw AppError::validation("corrupt backup (audit key hex)");
  return db::Key32(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

VerifiedBackup verify_backup_file(const fs::path& path, std::string_view passphrase) {
  OpenedBackup backup = open_backup_at_path(path, passphrase);
  const WalkCounts counts = walk_entries(
      backup,
      [&](std::uint64_t index, const std::string&) { authenticate_entry_content(backup, index); },
      [](const std::string&, std::vector<std::uint8_t>) {});
  backup.reader->drain();
  return {backup.reader->digest_hex(), counts.entry_count};
}

std::uint64_t apply_portable_restore(OpenedBackup& backup, const fs::path& target) {
  std::uint64_t not_staged = 0;
  const WalkCounts counts = walk_entries(
      backup,
      [&](std::uint64_t index, const std::string& name) {
        if (is_restored_entry(name)) {
          restore_entry(backup, target, index, name);
        } else {
          authenticate_entry_content(backup, index);
          ++not_staged;
        }
      },
      [](const std::string&, std::vector<std::uint8_t>) {});
  if (not_staged > 0) {
    logger()->warn(
        "portable restore: entries outside the clinic folders this version restores were read and "
        "authenticated, and not staged entries={}",
        not_staged);
  }
  return counts.entry_count - not_staged - counts.metadata;
}

std::string hash_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) throw AppError::io("read backup source: " + platform::os_error_text(errno));
  RunningSha256 sha;
  std::vector<std::uint8_t> piece(kHashPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw AppError::io("read backup source: " + platform::os_error_text(error));
    }
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.hex_so_far();
}

std::uint64_t restore_backup_to_folder(OpenedBackup& backup, std::string_view passphrase,
                                       const fs::path& backup_path, const fs::path& target) {
  const HeaderJson& header = backup.header;
  if (header.backup_kind != kBackupKindDifferential) return apply_portable_restore(backup, target);
  if (!header.base_file) {
    throw AppError::validation(
        "This differential backup is missing its base reference and cannot be restored.");
  }
  fs::path folder = backup_path.parent_path();
  if (folder.empty()) folder = ".";
  if (!is_safe_backup_file_name(*header.base_file)) {
    throw AppError::validation("This differential backup has an invalid base reference.");
  }
  const fs::path named = folder / *header.base_file;

  std::optional<OpenedBackup> base;
  const auto needs_base = [] {
    return AppError::validation("This differential backup needs its base file in the same folder.");
  };
  if (header.base_digest) {
    std::optional<fs::path> found;
    if (base_file_matches_digest(*header.base_digest, named)) {
      found = named;
    } else {
      std::vector<std::string> candidates =
          candidate_base_names(folder, backup_path.filename().string(), *header.base_file);
      std::sort(candidates.begin(), candidates.end());
      for (const std::string& name : candidates) {
        if (base_file_matches_digest(*header.base_digest, folder / name)) {
          found = folder / name;
          logger()->info(
              "differential restore found its complete backup by content under a different file "
              "name");
          break;
        }
      }
      if (!found) {
        throw AppError::validation(
            "The complete backup this changes-only file belongs to is not in its folder, or it has "
            "been modified. "
            "Put the original complete backup back next to this file (its name does not matter) "
            "and try again.");
      }
    }
    try {
      base = open_backup_at_path(*found, passphrase);
    } catch (const AppError&) {
      throw needs_base();
    }
  } else {
    try {
      base = open_backup_at_path(named, passphrase);
    } catch (const AppError&) {
      throw needs_base();
    }
  }
  if (base->header.backup_kind != kBackupKindFull) {
    throw AppError::validation(
        "The referenced base of this differential backup is not a full backup.");
  }
  const std::uint64_t from_base = apply_portable_restore(*base, target);
  apply_differential_deletions(target, header.deleted_since_base);
  return from_base + apply_portable_restore(backup, target);
}

TrialExtraction verify_backup_by_extraction(const fs::path& backup_path,
                                            std::string_view passphrase,
                                            const fs::path& scratch_parent) {
  OpenedBackup backup = open_backup_at_path(backup_path, passphrase);
  std::error_code error;
  fs::create_directories(scratch_parent, error);
  if (error) throw AppError::io("create scratch parent: " + platform::os_error_text(error.value()));
  const fs::path scratch = scratch_parent / new_verify_scratch_name();
  fs::create_directories(scratch / "patients", error);
  if (error) {
    remove_folder_quietly(scratch);
    throw AppError::io("create scratch: " + platform::os_error_text(error.value()));
  }
  try {
    TrialExtraction result;
    result.scratch_folder = scratch;
    result.restored_entry_count =
        restore_backup_to_folder(backup, passphrase, backup_path, scratch);
    if (backup.header.audit_key_hex)
      result.audit_key = parse_audit_key_hex(*backup.header.audit_key_hex);
    result.backup_kind = backup.header.backup_kind;
    result.source_schema_version = backup.header.source_schema_version;
    return result;
  } catch (...) {
    remove_folder_quietly(scratch);
    throw;
  }
}

fs::path extract_backup_to_scratch(const fs::path& backup_path, std::string_view passphrase,
                                   const fs::path& backups_folder) {
  OpenedBackup backup = open_backup_at_path(backup_path, passphrase);
  const fs::path scratch = backups_folder / std::string(kExtractScratchName);
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) == 0) {
    try {
      platform::remove_tree_no_follow(scratch);
    } catch (const AppError& failure) {
      throw AppError::io("clear stale extract dir: " + failure.message());
    }
  }
  std::error_code error;
  fs::create_directories(scratch / "patients", error);
  if (error) throw AppError::io("create extract dir: " + platform::os_error_text(error.value()));
  try {
    restore_backup_to_folder(backup, passphrase, backup_path, scratch);
  } catch (...) {
    remove_extract_scratch(scratch);
    throw;
  }
  return scratch;
}

void remove_extract_scratch(const fs::path& scratch) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRemovePause);
    try {
      platform::remove_tree_no_follow(scratch);
      return;
    } catch (const AppError&) {
    }
  }
  logger()->warn(
      "portable backup: could not remove temporary plaintext at backups/__kdbk_extract_tmp__; boot "
      "or the next "
      "backup will retry cleanup");
}

BaseInspection inspect_base_backup(int fd, std::string_view passphrase) {
  OpenedBackup backup;
  backup.reader = std::make_unique<BackupHashingReader>(fd);
  BaseInspection inspection;
  std::optional<AppError> failure;
  bool not_sealed_complete = false;
  try {
    open_portable_backup(*backup.reader, passphrase, backup.key, backup.header);
    if (is_differential_header(backup.header) || !backup.header.seal) {
      not_sealed_complete = true;
    } else {
      walk_entries(
          backup,
          [&](std::uint64_t index, const std::string&) {
            authenticate_entry_content(backup, index);
          },
          [&](const std::string&, std::vector<std::uint8_t> bytes) {
            inspection.baseline = parse_change_baseline(bytes);
          });
    }
  } catch (const AppError& error) {
    failure = error;
  }
  try {
    backup.reader->drain();
  } catch (const AppError&) {
  }
  if (backup.reader->read_failure()) throw backup_io_error(*backup.reader->read_failure());
  inspection.sha256 = backup.reader->digest_hex();
  if (not_sealed_complete) {
    inspection.outcome = BaseInspectionOutcome::NotSealedComplete;
    inspection.baseline.reset();
  } else if (failure) {
    inspection.outcome = failure->detail() == ErrorDetail::WrongPassphrase
                             ? BaseInspectionOutcome::WrongPassphrase
                             : BaseInspectionOutcome::Damaged;
    inspection.baseline.reset();
  } else {
    inspection.outcome = BaseInspectionOutcome::Usable;
  }
  return inspection;
}

std::vector<std::string> candidate_base_names(const fs::path& folder,
                                              const std::optional<std::string>& own_name,
                                              std::string_view base_name) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // A leading dot starts a hidden name, not an extension: ".kdbk" alone is no backup.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 ||
        !equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "kdbk"))
      continue;
    if ((own_name && name == *own_name) || name == base_name) continue;
    // Folders and links are never taken for a backup: a link could lead the restore anywhere.
    if (!is_regular_not_link(folder / name)) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace keldrin::storage
