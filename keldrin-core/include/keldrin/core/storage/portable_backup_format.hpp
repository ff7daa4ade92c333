#pragma once
// The portable backup file (".kdbk"): framing, records and the hashing streams that both
// the writer and every reader use. Every integer is little-endian.
//
//   "KDBK" u16 1 | u8 method 1 | u8 salt length 16 | salt
//   blob: sealed passphrase-check label | blob: sealed HeaderJson | u64 entry count
//   entries: sealed name blob, then either an inline content blob (its u64 length) or the
//   streamed form (u64 all bits set, sealed meta blob, sealed chunk blobs)
//   the last entry is "kdbackup/seal.json": the SHA-256 of every byte before its name blob.
// A blob is a u64 length and that many bytes. Nothing in the file is readable without the
// passphrase except this framing. Existing backups must stay readable: none of the
// constants below may change.
//
// The streams are single-threaded objects; the free functions are safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/portable_backup_baseline.hpp"
#include "keldrin/core/storage/backup_crypto.hpp"

namespace keldrin::storage {

inline constexpr std::string_view kBackupSignature = "KDBK";
inline constexpr std::uint16_t kBackupContainerVersion = 1;
inline constexpr std::uint8_t kBackupKdfArgon2id = 1;
inline constexpr std::uint8_t kBackupSaltSize = 16;
// A reader refuses a salt length of 0 or above this.
inline constexpr std::uint8_t kBackupMaxSaltSize = 64;
// The header record's version; readers take 1 to 3.
inline constexpr std::uint32_t kBackupFormatVersion = 3;
// The data contract this build writes; a backup naming a higher one is refused as newer.
inline constexpr std::uint32_t kBackupContractVersion = 24;
inline constexpr std::uint32_t kBackupSealVersion = 1;

// The 31-byte label sealed as the passphrase check, and the associated-data labels of a
// streamed entry's meta (8 bytes) and chunk (9 bytes) blobs.
inline constexpr std::string_view kPassphraseCheckLabel = "KELDRIN-PORTABLE-BACKUP-CHECK-1";
inline constexpr std::string_view kBackupMetaLabel = "KDBKmeta";
inline constexpr std::string_view kBackupChunkLabel = "KDBKchunk";

// The u64 where an inline entry has its content length marks a streamed entry.
inline constexpr std::uint64_t kStreamedEntryMarker = 0xFFFF'FFFF'FFFF'FFFFull;
// Plaintext per chunk as written; readers accept 64 KiB to 64 MiB.
inline constexpr std::uint32_t kBackupChunkSize = 4 * 1024 * 1024;
inline constexpr std::uint32_t kBackupMinChunkSize = 64 * 1024;
inline constexpr std::uint32_t kBackupMaxChunkSize = 64 * 1024 * 1024;

// The sealed header fits one small blob: 8,164 bytes of text seal to 8,192.
inline constexpr std::size_t kSmallBlobCap = 8192;
inline constexpr std::size_t kMaxHeaderTextSize = kSmallBlobCap - kSealOverhead;
// The change baseline's text, at most 64 MiB.
inline constexpr std::uint64_t kMaxBaselineSize = 64ull * 1024 * 1024;
// Buffer of the hashing streams.
inline constexpr std::size_t kBackupStreamBufferSize = 8192;

inline constexpr std::string_view kDatabaseEntryName = "keldrin.db";
inline constexpr std::string_view kBaselineEntryName = "kdbackup/baseline.json";
inline constexpr std::string_view kSealEntryName = "kdbackup/seal.json";

inline constexpr std::string_view kBackupKindFull = "full";
inline constexpr std::string_view kBackupKindDifferential = "differential";

inline constexpr std::string_view kHeaderTooLargeText =
    "Backup metadata exceeds the supported header size. Create a complete backup instead.";
inline constexpr std::string_view kCorruptBackupText =
    "Backup file is corrupt or was modified \u2014 could not decrypt it.";
inline constexpr std::string_view kWrongPassphraseText =
    "Wrong passphrase \u2014 could not open the backup.";
inline constexpr std::string_view kNewerVersionText =
    "This backup was made by a NEWER version of Keldrin. Update this app before restoring it.";
inline constexpr std::string_view kBlockTooLargeText = "Corrupt backup (block too large).";
inline constexpr std::string_view kCorruptBaselineText =
    "Backup file is corrupt (change baseline).";

// The header record, sealed right after the passphrase check.
struct HeaderJson {
  std::uint32_t format_version = kBackupFormatVersion;
  std::string created_at;
  std::uint32_t source_contract_version = kBackupContractVersion;
  std::uint64_t entry_count = 0;
  std::string backup_kind = std::string(kBackupKindFull);
  std::optional<std::string> base_file;
  std::vector<std::string> deleted_since_base;
  std::optional<std::string> audit_key_hex;
  std::int64_t source_schema_version = 0;
  std::optional<std::string> base_digest;
  std::optional<std::uint32_t> seal;
};

struct SealJson {
  std::uint32_t version = kBackupSealVersion;
  std::string sha256;
};

using BaselineStamp = records::BaselineStamp;
// Entry name to stamp, in ascending byte order of the names.
using BaselineStamps = std::map<std::string, BaselineStamp>;

// Compact JSON, keys in the fixed order; optional keys left out when absent (the deletion
// list when empty).
std::string write_header_json(const HeaderJson& header);
std::string write_seal_json(const SealJson& seal);
// {"version":1,"stamps":{…}}.
std::string write_baseline_json(const BaselineStamps& stamps);

// Readers. HeaderJson: format_version, created_at, source_contract_version and entry_count
// are required; a missing backup_kind reads "full". Failures are ValidationErrors with the
// record layer's message.
HeaderJson read_header_json(std::string_view text);
SealJson read_seal_json(std::string_view text);
// ValidationError kCorruptBaselineText for anything but a valid baseline.
BaselineStamps parse_change_baseline(std::span<const std::uint8_t> bytes);

// A backup is a differential when its format_version is 2 or its kind says so.
bool is_differential_header(const HeaderJson& header);

// The associated data of a streamed entry's meta blob ("KDBKmeta" + index) and of its
// chunk k ("KDBKchunk" + index + k + declared size).
std::array<std::uint8_t, 16> backup_meta_associated_data(std::uint64_t entry_index);
std::array<std::uint8_t, 33> backup_chunk_associated_data(std::uint64_t entry_index,
                                                          std::uint64_t chunk, std::uint64_t size);

// Error builders.
AppError corrupt_backup_error();
AppError wrong_passphrase_error();
AppError newer_version_error();
// IoError "portable backup I/O: <text>".
AppError backup_io_error(std::string_view text);

// The metadata part of a size estimate: name bytes + 64 per entry, saturating, capped at
// 64 MiB.
std::uint64_t backup_header_size_estimate(std::uint64_t entry_count, std::uint64_t name_bytes);

// SHA-256 as it runs over a stream.
class RunningSha256 {
 public:
  RunningSha256();
  ~RunningSha256();
  RunningSha256(const RunningSha256&) = delete;
  RunningSha256& operator=(const RunningSha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // Digest of everything so far, 64 lower-case hex digits; the running state is untouched.
  std::string hex_so_far() const;

 private:
  void* context_;
};

// The output file behind an 8 KiB buffer, with a digest of every byte handed to it.
// Failures are IoError "portable backup I/O: …".
class BackupHashingWriter {
 public:
  // Takes ownership of an open descriptor.
  explicit BackupHashingWriter(int fd);
  ~BackupHashingWriter();
  BackupHashingWriter(const BackupHashingWriter&) = delete;
  BackupHashingWriter& operator=(const BackupHashingWriter&) = delete;

  void write(std::span<const std::uint8_t> bytes);
  void write_u64(std::uint64_t value);
  void flush();
  std::uint64_t bytes_written() const noexcept { return written_; }
  std::string digest_hex() const { return sha_.hex_so_far(); }
  // The descriptor, for the final sync; the writer keeps owning it.
  int fd() const noexcept { return fd_; }
  // Closes the descriptor without flushing (after a failure).
  void close_quietly() noexcept;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  RunningSha256 sha_;
};

// The input file behind an 8 KiB buffer, with a digest of every byte it delivers.
class BackupHashingReader {
 public:
  explicit BackupHashingReader(int fd);  // takes ownership
  ~BackupHashingReader();
  BackupHashingReader(const BackupHashingReader&) = delete;
  BackupHashingReader& operator=(const BackupHashingReader&) = delete;

  // Reads exactly out.size() bytes; an early end fails with IoError "portable backup I/O:
  // failed to fill whole buffer".
  void read_exact(std::span<std::uint8_t> out);
  // Reads up to out.size() bytes; 0 at the end of the file.
  std::size_t read_some(std::span<std::uint8_t> out);
  std::uint64_t read_u64();
  // Reads the rest of the file through the digest.
  void drain();
  std::string digest_hex() const { return sha_.hex_so_far(); }
  // The system's text of the first failed read (not an early end), when one failed.
  const std::optional<std::string>& read_failure() const noexcept { return read_failure_; }

 private:
  void fill();
  [[noreturn]] void fail_read(int error);
  std::optional<std::string> read_failure_;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  RunningSha256 sha_;
};

// u64 length then the bytes; returns length + 8.
std::uint64_t write_length_prefixed(BackupHashingWriter& writer,
                                    std::span<const std::uint8_t> bytes);
// ValidationError kBlockTooLargeText above `cap`; IoError "Not enough memory to read a
// block of this backup." when the buffer cannot be had.
std::vector<std::uint8_t> read_length_prefixed(BackupHashingReader& reader, std::uint64_t cap);
std::vector<std::uint8_t> read_small_blob(BackupHashingReader& reader);

// A backup opened for reading: the reader stands at the entry count.
struct OpenedBackup {
  std::unique_ptr<BackupHashingReader> reader;
  BackupKey key{};
  HeaderJson header;
};

// The acceptance rules on a reader at the start of the file; leaves it at the entry count.
void open_portable_backup(BackupHashingReader& reader, std::string_view passphrase, BackupKey& key,
                          HeaderJson& header);

// Applies the acceptance rules up to and including the header: signature, method, salt,
// passphrase check, header, versions. Takes ownership of `fd` in every case.
OpenedBackup open_backup_for_reading(int fd, std::string_view passphrase);

}  // namespace keldrin::storage
