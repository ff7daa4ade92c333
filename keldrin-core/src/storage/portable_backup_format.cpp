#include "keldrin/core/storage/portable_backup_format.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <openssl/evp.h>

#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::storage {

KELDRIN_JSON_RECORD(HeaderJson, "HeaderJson", req("format_version", &HeaderJson::format_version),
                    req("created_at", &HeaderJson::created_at),
                    req("source_contract_version", &HeaderJson::source_contract_version),
                    req("entry_count", &HeaderJson::entry_count),
                    def("backup_kind", &HeaderJson::backup_kind, std::string(kBackupKindFull)),
                    opt_skip("base_file", &HeaderJson::base_file),
                    def_skip("deleted_since_base", &HeaderJson::deleted_since_base),
                    opt_skip("audit_key_hex", &HeaderJson::audit_key_hex),
                    def("source_schema_version", &HeaderJson::source_schema_version),
                    opt_skip("base_digest", &HeaderJson::base_digest),
                    opt_skip("seal", &HeaderJson::seal))

KELDRIN_JSON_RECORD(SealJson, "SealJson", req("version", &SealJson::version),
                    req("sha256", &SealJson::sha256))

namespace {

void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string os_text(int error) { return platform::os_error_text(error); }

}  // namespace

std::string write_header_json(const HeaderJson& header) { return json::to_json_text(header); }
std::string write_seal_json(const SealJson& seal) { return json::to_json_text(seal); }
std::string write_baseline_json(const BaselineStamps& stamps) {
  return json::to_json_text(records::BaselineJson{1, stamps});
}

HeaderJson read_header_json(std::string_view text) {
  return json::read_record_from_bytes<HeaderJson>(text);
}
SealJson read_seal_json(std::string_view text) {
  return json::read_record_from_bytes<SealJson>(text);
}

BaselineStamps parse_change_baseline(std::span<const std::uint8_t> bytes) {
  try {
    return json::read_record_from_bytes<records::BaselineJson>(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .stamps;
  } catch (const AppError&) {
    throw AppError::validation(std::string(kCorruptBaselineText));
  }
}

bool is_differential_header(const HeaderJson& header) {
  return header.format_version == 2 || header.backup_kind == kBackupKindDifferential;
}

std::array<std::uint8_t, 16> backup_meta_associated_data(std::uint64_t entry_index) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), kBackupMetaLabel.data(), kBackupMetaLabel.size());
  put_u64(out.data() + 8, entry_index);
  return out;
}

std::array<std::uint8_t, 33> backup_chunk_associated_data(std::uint64_t entry_index,
                                                          std::uint64_t chunk, std::uint64_t size) {
  std::array<std::uint8_t, 33> out{};
  std::memcpy(out.data(), kBackupChunkLabel.data(), kBackupChunkLabel.size());
  put_u64(out.data() + 9, entry_index);
  put_u64(out.data() + 17, chunk);
  put_u64(out.data() + 25, size);
  return out;
}

AppError corrupt_backup_error() { return AppError::validation(std::string(kCorruptBackupText)); }
AppError wrong_passphrase_error() {
  return AppError::validation(std::string(kWrongPassphraseText))
      .with_detail(ErrorDetail::WrongPassphrase);
}
AppError newer_version_error() { return AppError::validation(std::string(kNewerVersionText)); }
AppError backup_io_error(std::string_view text) {
  return AppError::io("portable backup I/O: " + std::string(text));
}

std::uint64_t backup_header_size_estimate(std::uint64_t entry_count, std::uint64_t name_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_entry = entry_count > kMax / 64 ? kMax : entry_count * 64;
  const std::uint64_t sum = name_bytes > kMax - per_entry ? kMax : name_bytes + per_entry;
  return std::min<std::uint64_t>(sum, kMaxBaselineSize);
}

// --- RunningSha256 -----------------------------------------------------------------

RunningSha256::RunningSha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw AppError::crypto("SHA-256 digest failed");
  }
}
RunningSha256::~RunningSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void RunningSha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    throw AppError::crypto("SHA-256 digest failed");
  }
}

std::string RunningSha256::hex_so_far() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  std::uint8_t digest[32];
  unsigned int length = 0;
  const bool ok = copy != nullptr &&
                  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(context_)) == 1 &&
                  EVP_DigestFinal_ex(copy, digest, &length) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) throw AppError::crypto("SHA-256 digest failed");
  return util::hex_lower(std::span<const std::uint8_t>(digest, length));
}

// --- BackupHashingWriter -------------------------------------------------------------

BackupHashingWriter::BackupHashingWriter(int fd) : fd_(fd) {
  buffer_.reserve(kBackupStreamBufferSize);
}
BackupHashingWriter::~BackupHashingWriter() { close_quietly(); }

void BackupHashingWriter::close_quietly() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void BackupHashingWriter::write(std::span<const std::uint8_t> bytes) {
  sha_.update(bytes);
  written_ += bytes.size();
  if (buffer_.size() + bytes.size() > kBackupStreamBufferSize) flush();
  if (bytes.size() >= kBackupStreamBufferSize) {
    // Large pieces go straight through; the buffer is for the many small framing writes.
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw backup_io_error(os_text(errno));
      if (n == 0) throw backup_io_error("failed to write whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void BackupHashingWriter::write_u64(std::uint64_t value) {
  std::uint8_t bytes[8];
  put_u64(bytes, value);
  write(bytes);
}

void BackupHashingWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw backup_io_error(os_text(errno));
    if (n == 0) throw backup_io_error("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

// --- BackupHashingReader -------------------------------------------------------------

BackupHashingReader::BackupHashingReader(int fd) : fd_(fd), buffer_(kBackupStreamBufferSize) {}
BackupHashingReader::~BackupHashingReader() {
  if (fd_ >= 0) ::close(fd_);
}

void BackupHashingReader::fail_read(int error) {
  const std::string text = os_text(error);
  if (!read_failure_) read_failure_ = text;
  throw backup_io_error(text);
}

void BackupHashingReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_read(errno);
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return;
  }
}

std::size_t BackupHashingReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    if (out.size() >= buffer_.size()) {
      // Large reads skip the buffer.
      for (;;) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_read(errno);
        sha_.update(out.first(static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
    }
    fill();
    if (end_ == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  sha_.update(out.first(n));
  begin_ += n;
  return n;
}

void BackupHashingReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = read_some(out.subspan(done));
    if (n == 0) throw backup_io_error("failed to fill whole buffer");
    done += n;
  }
}

std::uint64_t BackupHashingReader::read_u64() {
  std::uint8_t bytes[8];
  read_exact(bytes);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void BackupHashingReader::drain() {
  std::vector<std::uint8_t> scratch(kBackupStreamBufferSize);
  while (read_some(scratch) != 0) {
  }
}

// --- blobs ------------------------------------------------------------------------------

std::uint64_t write_length_prefixed(BackupHashingWriter& writer,
                                    std::span<const std::uint8_t> bytes) {
  writer.write_u64(bytes.size());
  writer.write(bytes);
  return bytes.size() + 8;
}

std::vector<std::uint8_t> read_length_prefixed(BackupHashingReader& reader, std::uint64_t cap) {
  const std::uint64_t length = reader.read_u64();
  if (length > cap) throw AppError::validation(std::string(kBlockTooLargeText));
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    throw AppError::io("Not enough memory to read a block of this backup.");
  }
  reader.read_exact(out);
  return out;
}

std::vector<std::uint8_t> read_small_blob(BackupHashingReader& reader) {
  return read_length_prefixed(reader, kSmallBlobCap);
}

// --- opening ---------------------------------------------------------------------------

OpenedBackup open_backup_for_reading(int fd, std::string_view passphrase) {
  OpenedBackup opened;
  opened.reader = std::make_unique<BackupHashingReader>(fd);
  open_portable_backup(*opened.reader, passphrase, opened.key, opened.header);
  return opened;
}

void open_portable_backup(BackupHashingReader& reader, std::string_view passphrase, BackupKey& key,
                          HeaderJson& parsed) {
  std::uint8_t signature[6];
  try {
    reader.read_exact(signature);
  } catch (const AppError&) {
    throw AppError::validation("Not a Keldrin backup file.");
  }
  if (std::memcmp(signature, kBackupSignature.data(), 4) != 0 || signature[4] != 1 ||
      signature[5] != 0) {
    throw AppError::validation("Not a Keldrin backup file (bad signature).");
  }
  std::uint8_t method = 0;
  reader.read_exact(std::span(&method, 1));
  if (method != kBackupKdfArgon2id)
    throw AppError::validation("Unsupported backup version (" + std::to_string(method) + ").");
  std::uint8_t salt_length = 0;
  reader.read_exact(std::span(&salt_length, 1));
  if (salt_length == 0 || salt_length > kBackupMaxSaltSize)
    throw AppError::validation("Corrupt backup (bad salt).");
  std::vector<std::uint8_t> salt(salt_length);
  reader.read_exact(salt);
  key = derive_backup_key(passphrase, util::hex_lower(salt));

  const std::vector<std::uint8_t> check = read_small_blob(reader);
  try {
    const std::vector<std::uint8_t> label = open_sealed(check, key, {});
    if (std::string_view(reinterpret_cast<const char*>(label.data()), label.size()) !=
        kPassphraseCheckLabel) {
      throw wrong_passphrase_error();
    }
  } catch (const AppError&) {
    throw wrong_passphrase_error();
  }

  const std::vector<std::uint8_t> sealed_header = read_small_blob(reader);
  std::vector<std::uint8_t> header_text;
  try {
    header_text = open_sealed(sealed_header, key, {});
  } catch (const AppError&) {
    throw corrupt_backup_error();
  }
  try {
    parsed = read_header_json(
        std::string_view(reinterpret_cast<const char*>(header_text.data()), header_text.size()));
  } catch (const AppError& error) {
    throw AppError::validation("corrupt backup header: " + error.message());
  }
  const HeaderJson& header = parsed;
  if (header.format_version < 1 || header.format_version > 3) {
    throw AppError::validation("This backup uses an unsupported format (version " +
                               std::to_string(header.format_version) + ").");
  }
  if (header.source_contract_version > kBackupContractVersion ||
      (header.seal.has_value() && *header.seal != kBackupSealVersion)) {
    throw newer_version_error();
  }
}

}  // namespace keldrin::storage
