#include "keldrin/core/db/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/paths.hpp"
#include "keldrin/core/platform/seal.hpp"

namespace keldrin::db {

// ---- Key32 ----

Key32::Key32(std::span<const std::uint8_t, kSize> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kSize);
}

Key32::~Key32() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool Key32::operator==(const Key32& other) const noexcept {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

namespace {

// Wipes a buffer that held key material when it goes away.
struct SecretBytes {
  std::vector<std::uint8_t> bytes;
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct FileRead {
  std::vector<std::uint8_t> bytes;
  int error = 0;  // errno of the failure; 0 on success
};

FileRead read_whole_file(const std::filesystem::path& path) {
  FileRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return result;
}

// What differs between the key files that this module reads and creates.
struct KeyFileKind {
  std::string_view file_name;
  std::string_view label;
  std::string_view read_failed;     // IoError of a failed read (anything but a missing file)
  std::string_view unseal_failed;   // CryptoError of a blob that does not open
  std::string_view bad_format;      // CryptoError of a plaintext of the wrong layout
  std::string_view stage_failed;    // prefix of the staging IoError
  std::string_view publish_failed;  // prefix of the publishing IoError
  std::string_view reread_failed;   // prefix of the IoError after losing a race
};

constexpr KeyFileKind kDbKey{
    "db-key.bin",
    DB_KEY_LABEL,
    "Database key read failed: <redacted>. Refusing to create a new one, which would make the "
    "existing encrypted database permanently unreadable. Check antivirus and folder "
    "permissions, then start again.",
    "the database key could not be unsealed (corrupt, or a different Windows user). Refusing to "
    "regenerate it, which would make the encrypted database unreadable.",
    "the database key blob has an unexpected format or version",
    "stage db key: ",
    "publish db key: ",
    "read db key after a concurrent create: ",
};

constexpr KeyFileKind kAuditKey{
    "audit-key.bin",
    AUDIT_KEY_LABEL,
    "Audit-log integrity key read failed: <redacted>. Refusing to continue as though this "
    "install had none, which would silently break audit verification. Check antivirus and "
    "folder permissions.",
    "the audit-log key could not be unsealed (corrupt, or a different Windows user). Refusing to "
    "regenerate it, which would make the existing audit hash-chain unverifiable.",
    "the audit-log key blob has an unexpected format or version",
    "stage audit key: ",
    "publish audit key: ",
    "read audit key after a concurrent create: ",
};

Key32 open_key_blob(const KeyFileKind& kind, std::span<const std::uint8_t> blob) {
  auto opened = platform::unseal(blob, kind.label);
  if (!opened) throw AppError::crypto(std::string(kind.unseal_failed));
  SecretBytes plaintext{std::move(*opened)};
  if (plaintext.bytes.size() != 1 + Key32::kSize || plaintext.bytes[0] != KEY_FILE_FORMAT_VERSION) {
    throw AppError::crypto(std::string(kind.bad_format));
  }
  return Key32(std::span<const std::uint8_t, Key32::kSize>(plaintext.bytes.data() + 1, Key32::kSize));
}

// nullopt when the file does not exist.
std::optional<Key32> read_key_file(const KeyFileKind& kind, const std::filesystem::path& path) {
  FileRead read = read_whole_file(path);
  if (read.error == ENOENT) return std::nullopt;
  if (read.error != 0) throw AppError::io(std::string(kind.read_failed));
  SecretBytes blob{std::move(read.bytes)};
  return open_key_blob(kind, blob.bytes);
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void write_staged(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw platform::OsError(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw platform::OsError(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw platform::OsError(error);
  }
  if (::close(fd) != 0) throw platform::OsError(errno);
}

// Draws, seals, stages under the process id and publishes without replacing. The loser of a
// race adopts the winner's key.
Key32 create_key_file(const KeyFileKind& kind, const std::filesystem::path& data_folder) {
  std::array<std::uint8_t, Key32::kSize> drawn{};
  if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) {
    throw AppError::crypto("the system's random generator failed");
  }
  const Key32 key(drawn);
  SecretBytes plaintext;
  plaintext.bytes.reserve(1 + Key32::kSize);
  plaintext.bytes.push_back(KEY_FILE_FORMAT_VERSION);
  plaintext.bytes.insert(plaintext.bytes.end(), drawn.begin(), drawn.end());
  OPENSSL_cleanse(drawn.data(), drawn.size());
  const std::vector<std::uint8_t> sealed = platform::seal(plaintext.bytes, kind.label);

  const std::filesystem::path secure = data_folder / "secure";
  try {
    platform::create_private_dir(secure);
  } catch (const AppError& error) {
    throw AppError::io("create secure dir: " + error.message());
  }

  const std::filesystem::path target = secure / std::string(kind.file_name);
  const std::filesystem::path staged =
      secure / (std::string(kind.file_name) + ".new-" + std::to_string(::getpid()));
  try {
    write_staged(staged, sealed);
  } catch (const AppError& error) {
    remove_quietly(staged);
    throw AppError::io(std::string(kind.stage_failed) + error.message());
  }

  try {
    platform::rename_no_replace(staged, target);
  } catch (const AppError& error) {
    remove_quietly(staged);
    if (!platform::is_already_exists(error)) {
      throw AppError::io(std::string(kind.publish_failed) + error.message());
    }
    // Another process published its key first: use that one, never ours.
    FileRead again = read_whole_file(target);
    if (again.error != 0) {
      throw AppError::io(std::string(kind.reread_failed) + platform::os_error_text(again.error));
    }
    SecretBytes blob{std::move(again.bytes)};
    return open_key_blob(kind, blob.bytes);
  }
  return key;
}

}  // namespace

std::filesystem::path db_key_path(const std::filesystem::path& data_folder) {
  return data_folder / "secure" / "db-key.bin";
}

std::filesystem::path audit_key_path(const std::filesystem::path& data_folder) {
  return data_folder / "secure" / "audit-key.bin";
}

std::filesystem::path vault_database_path(const std::filesystem::path& data_folder) {
  return data_folder / "db" / "keldrin.db";
}

DatabaseFileState database_file_state(const std::filesystem::path& data_folder) {
  static constexpr char kUnreadable[] =
      "The database is unreadable or incomplete. Restore it from a backup or contact support.";
  const std::filesystem::path path = vault_database_path(data_folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return DatabaseFileState::Absent;
    throw AppError::io(
        "The database could not be checked. Check antivirus and folder permissions, then start "
        "again.");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw AppError::io(kUnreadable);
  }
  std::array<char, 16> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < header.size()) throw AppError::io(kUnreadable);
  static constexpr char kPlainHeader[16] = "SQLite format 3";  // with its terminating zero
  return std::memcmp(header.data(), kPlainHeader, 16) == 0 ? DatabaseFileState::Plaintext
                                                           : DatabaseFileState::NotPlaintext;
}

Key32 open_db_key_blob(std::span<const std::uint8_t> blob) { return open_key_blob(kDbKey, blob); }

Key32 db_key_file(const std::filesystem::path& data_folder,
                  const EncryptedFilesCheck& ensure_no_encrypted_files) {
  if (auto existing = read_key_file(kDbKey, db_key_path(data_folder))) return *existing;
  if (database_file_state(data_folder) == DatabaseFileState::NotPlaintext) {
    throw AppError::crypto(
        "The database key is missing. Recover from the correct Recovery Kit before starting "
        "again.");
  }
  if (ensure_no_encrypted_files) ensure_no_encrypted_files(data_folder);
  return create_key_file(kDbKey, data_folder);
}

std::optional<Key32> load_db_key(const std::filesystem::path& data_folder) {
  return read_key_file(kDbKey, db_key_path(data_folder));
}

std::optional<Key32> load_audit_key(const std::filesystem::path& data_folder) {
  return read_key_file(kAuditKey, audit_key_path(data_folder));
}

Key32 audit_key_file(const std::filesystem::path& data_folder) {
  if (auto existing = read_key_file(kAuditKey, audit_key_path(data_folder))) return *existing;
  return create_key_file(kAuditKey, data_folder);
}

std::string raw_key_literal(const Key32& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"x'";
  text.reserve(69);
  for (std::uint8_t byte : key.bytes()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  text += "'\"";
  return text;
}

}  // namespace keldrin::db
