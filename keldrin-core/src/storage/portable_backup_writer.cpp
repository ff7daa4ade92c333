#include "keldrin/core/storage/portable_backup_writer.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

// Removal of a temporary file: attempts in all and the pause between them.
constexpr int kRemoveAttempts = 11;
constexpr auto kRemovePause = std::chrono::milliseconds(20);

constexpr std::string_view kReceiptSuffix = ".receipt";

void remove_with_retries(const fs::path& path) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRemovePause);
    try {
      platform::remove_file(path);
      return;
    } catch (const AppError&) {
    }
  }
}

// Owns a temporary file until disarmed; removes it and its SQLite companions otherwise.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      remove_with_retries(path_.string() + suffix);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void disarm() { path_.clear(); }

 private:
  fs::path path_;
};

std::string now_text() { return util::format_utc_millis(std::chrono::system_clock::now()); }

}  // namespace

void collect_vault_companion_sources(const fs::path& data_folder, std::vector<BackupSource>& out) {
  const fs::path secure = data_folder / "secure";
  std::vector<BackupSource> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(secure.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() <= kReceiptSuffix.size() || !name.ends_with(kReceiptSuffix)) continue;
    const fs::path path = secure / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({"secure/" + name, path, static_cast<std::uint64_t>(st.st_size)});
  }
  // Listing order varies between file systems; a fixed order keeps backups comparable.
  std::sort(found.begin(), found.end(), [](const BackupSource& a, const BackupSource& b) {
    return a.entry_name < b.entry_name;
  });
  out.insert(out.end(), found.begin(), found.end());
}

PortableBackupWriteOutcome write_portable_backup_file(const PortableBackupWriteRequest& request) {
  std::optional<KeyedStoreSource> keyed;
  if (request.file_keys) keyed.emplace(*request.file_keys);
  const StoredPlaintextSource& stored = request.stored_files ? *request.stored_files
                                        : keyed ? static_cast<const StoredPlaintextSource&>(*keyed)
                                                : plain_file_source();

  // 1. Salt and key.
  const std::vector<std::uint8_t> salt = util::random_bytes(kBackupSaltSize);
  const BackupKey key = derive_backup_key(request.passphrase, util::hex_lower(salt));

  // 2.-5. The entries.
  std::vector<BackupSource> entries;
  {
    struct stat st {};
    const std::uint64_t size = ::stat(request.database_snapshot.c_str(), &st) == 0
                                   ? static_cast<std::uint64_t>(st.st_size)
                                   : 0;
    entries.push_back({std::string(kDatabaseEntryName), request.database_snapshot, size});
  }
  std::vector<BackupSource> store;
  collect_clinic_sources(request.data_folder, store, true);
  collect_vault_companion_sources(request.data_folder, store);
  for (BackupSource& source : store) {
    if (is_pruned_patient_entry(source.entry_name, request.pruned_patients)) continue;
    // Receipts belong to the database they travel with: always carried.
    const bool companion = source.entry_name.starts_with("secure/");
    if (!companion && request.carried_names &&
        !keep_entry_for_backup(source.entry_name, request.carried_names, request.base_names)) {
      continue;
    }
    entries.push_back(std::move(source));
  }

  // 6. Room on the destination's volume.
  std::uint64_t total = request.baseline ? request.baseline->size() : 0;
  for (const BackupSource& entry : entries) total += entry.size;
  check_file_size_for_file_system(
      request.destination_file_system
          ? *request.destination_file_system
          : volume_file_system_name(request.destination.has_parent_path()
                                        ? request.destination.parent_path()
                                        : fs::path(".")),
      total);

  // 7.-8. The temporary file.
  const fs::path temporary = request.destination.string() + ".part";
  TempFileGuard guard(temporary);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw AppError::io(fmt::format("create backup file {}: {}", util::Redacted{temporary},
                                   platform::os_error_text(errno)));
  }
  BackupHashingWriter writer(fd);

  // 9.-10. Framing, salt, passphrase check.
  writer.write(util::as_bytes(kBackupSignature));
  const std::uint8_t framing[4] = {kBackupContainerVersion & 0xFF, kBackupContainerVersion >> 8,
                                   kBackupKdfArgon2id, kBackupSaltSize};
  writer.write(framing);
  writer.write(salt);
  write_length_prefixed(writer, seal(util::as_bytes(kPassphraseCheckLabel), key, {}));

  // 11.-12. Header and entry count.
  HeaderJson header;
  header.created_at = now_text();
  header.entry_count = entries.size() + (request.baseline ? 1 : 0) + 1;
  header.backup_kind = std::string(
      request.kind == PortableBackupKind::Full ? kBackupKindFull : kBackupKindDifferential);
  header.base_file = request.base_file;
  if (request.vanished_names) {
    NameSet listed;
    for (const BackupSource& entry : entries) listed.insert(entry.entry_name);
    for (const std::string& name : *request.vanished_names) {
      if (!listed.contains(name)) header.deleted_since_base.push_back(name);
    }
  }
  if (request.audit_key) header.audit_key_hex = util::hex_lower(request.audit_key->bytes());
  header.source_schema_version = request.source_schema_version;
  header.base_digest = request.base_digest;
  header.seal = kBackupSealVersion;
  const std::string header_text = write_header_json(header);
  if (header_text.size() > kMaxHeaderTextSize)
    throw AppError::validation(std::string(kHeaderTooLargeText))
        .with_detail(ErrorDetail::HeaderTooLarge);
  write_length_prefixed(writer, seal(util::as_bytes(header_text), key, {}));
  writer.write_u64(header.entry_count);

  // 13. The baseline.
  std::uint64_t index = 0;
  if (request.baseline) {
    write_length_prefixed(writer, seal(util::as_bytes(kBaselineEntryName), key, {}));
    write_length_prefixed(writer, seal(util::as_bytes(*request.baseline), key, {}));
    ++index;
  }

  // 14. The streamed entries.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < entries.size(); ++i, ++index) {
    const BackupSource& entry = entries[i];
    const bool is_database = i == 0;
    if (!is_database) {
      struct stat st {};
      if (::stat(entry.path.c_str(), &st) != 0 && errno == ENOENT) {
        missing.push_back(entry.entry_name);
        continue;
      }
    }
    write_length_prefixed(writer, seal(util::as_bytes(entry.entry_name), key, {}));
    // The database snapshot and the receipts are plain files; store files go through the
    // vault's file keys.
    const bool plain = is_database || entry.entry_name.starts_with("secure/");
    const StoredPlaintextSource& source = plain ? plain_file_source() : stored;
    const std::uint64_t size = source.plaintext_size(entry.path);
    write_streamed_backup_entry(writer, key, index, source, entry.path, size);
  }

  // 15. Vanished files: no backup this time.
  if (!missing.empty()) {
    writer.close_quietly();
    return {false, 0, 0, std::move(missing)};
  }

  // 16. The seal over everything so far.
  const std::string seal_text = write_seal_json({kBackupSealVersion, writer.digest_hex()});
  write_length_prefixed(writer, seal(util::as_bytes(kSealEntryName), key, {}));
  write_length_prefixed(writer, seal(util::as_bytes(seal_text), key, {}));

  // 17.-18. Flush and sync.
  try {
    writer.flush();
  } catch (const AppError& error) {
    throw AppError::io(
        fmt::format("flush backup file {}: {}", util::Redacted{temporary}, error.message()));
  }
  if (::fsync(writer.fd()) != 0) {
    throw AppError::io(fmt::format("sync backup file {}: {}", util::Redacted{temporary},
                                   platform::os_error_text(errno)));
  }
  const std::uint64_t bytes_written = writer.bytes_written();
  writer.close_quietly();

  // 19.-20. Into place.
  commit_backup_file(temporary, request.destination);
  try {
    platform::flush_folder(request.destination.has_parent_path() ? request.destination.parent_path()
                                                                 : fs::path("."));
  } catch (const AppError&) {
    // The file is complete and in place; a folder that cannot be flushed changes nothing.
  }
  guard.disarm();
  return {true, bytes_written, entries.size(), {}};
}

}  // namespace keldrin::storage
