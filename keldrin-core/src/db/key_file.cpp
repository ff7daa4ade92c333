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
#include "keldrin/core/platform/unique_fd.hpp"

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

// A sealed key blob is 62 bytes; anything near this size is not a key file, and reading it
// whole would only cost memory before the unseal refuses it.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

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

constexpr KeyFileKind kFileKey{
    "file-key.bin",
    FILE_KEY_LABEL,
    "File-encryption key read failed: <redacted>. Refusing to create a new one, which would make "
    "the stored documents permanently unreadable. Check antivirus and folder permissions, then "
    "start again.",
    "the file-encryption key could not be unsealed (corrupt, or a different Windows user). "
    "Refusing to regenerate it, which would make the stored documents unreadable.",
    "the file-encryption key blob has an unexpected format or version",
    "stage file key: ",
    "publish file key: ",
    "read file key after a concurrent create: ",
};

Key32 open_key_blob(const KeyFileKind& kind, std::span<const std::uint8_t> blob) {
  auto opened = platform::unseal(blob, kind.label);
  if (!opened) throw AppError::crypto(std::string(kind.unseal_failed));
  SecretBytes plaintext{std::move(*opened)};
  if (plaintext.bytes.size() != 1 + Key32::kSize || plaintext.bytes[0] != KEY_FILE_FORMAT_VERSION) {
    throw AppError::crypto(std::string(kind.bad_format));
  }
  return Key32(
      std::span<const std::uint8_t, Key32::kSize>(plaintext.bytes.data() + 1, Key32::kSize));
}

// The file's bytes; nullopt when it does not exist. A file too large to be a key blob is
// answered as bytes that cannot be a blob, so it fails as one that does not unseal.
std::optional<SecretBytes> read_key_bytes(const std::filesystem::path& path) {
  try {
    std::optional<std::vector<std::uint8_t>> bytes =
        platform::read_file_if_exists(path, kMaxKeyFileBytes);
    if (!bytes) return std::nullopt;
    return SecretBytes{std::move(*bytes)};
  } catch (const platform::FileTooLargeError&) {
    return SecretBytes{};
  }
}

// nullopt when the file does not exist.
std::optional<Key32> read_key_file(const KeyFileKind& kind, const std::filesystem::path& path) {
  std::optional<SecretBytes> blob;
  try {
    blob = read_key_bytes(path);
  } catch (const AppError&) {
    throw AppError::io(std::string(kind.read_failed));
  }
  if (!blob) return std::nullopt;
  return open_key_blob(kind, blob->bytes);
}

// Draws, seals, stages under a name of its own and publishes without replacing. A racing
// caller of this or another process may publish first: then the published key is the key,
// and this one is dropped with its staging file.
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
  std::optional<platform::StagedFile> staged;
  try {
    staged.emplace(target, sealed);
  } catch (const AppError& error) {
    throw AppError::io(std::string(kind.stage_failed) + error.message());
  }
  try {
    staged->publish_no_replace();
    return key;
  } catch (const platform::AlreadyExistsError&) {
    // Published by another caller first: its key is the key. Only our own staging file goes.
    staged.reset();
  } catch (const AppError& error) {
    throw AppError::io(std::string(kind.publish_failed) + error.message());
  }
  std::optional<SecretBytes> published;
  try {
    published = read_key_bytes(target);
  } catch (const platform::OsError& error) {
    throw AppError::io(std::string(kind.reread_failed) + error.message());
  }
  if (!published)
    throw AppError::io(std::string(kind.reread_failed) + platform::os_error_text(ENOENT));
  return open_key_blob(kind, published->bytes);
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
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return DatabaseFileState::Absent;
    throw AppError::io(
        "The database could not be checked. Check antivirus and folder permissions, then start "
        "again.");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw AppError::io(kUnreadable);
  std::array<std::uint8_t, 16> header{};
  std::size_t got = 0;
  try {
    got = platform::read_up_to(fd.get(), header);
  } catch (const platform::OsError&) {
    throw AppError::io(kUnreadable);
  }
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

Key32 file_key_file(const std::filesystem::path& data_folder,
                    const EncryptedFilesCheck& ensure_no_encrypted_files) {
  const std::filesystem::path path = data_folder / "secure" / std::string(kFileKey.file_name);
  if (auto existing = read_key_file(kFileKey, path)) return *existing;
  if (ensure_no_encrypted_files) ensure_no_encrypted_files(data_folder);
  return create_key_file(kFileKey, data_folder);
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
