#include "keldrin/core/platform/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace keldrin::platform {
namespace fs = std::filesystem;
namespace {

// The layout constants are part of every stored blob: changing one needs a new version byte.
constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kKeyLen = 32;    // AES-256
constexpr std::size_t kNonceLen = 12;  // GCM's native nonce size
constexpr std::size_t kTagLen = 16;    // full-length GCM tag
constexpr std::size_t kHeaderLen = 1 + kNonceLen;
constexpr char kAadPrefix[] = "keldrin-seal-v1";  // followed by one zero byte, then the label
constexpr char kKeyFileName[] = "seal.key";

struct MasterKey {
  std::array<std::uint8_t, kKeyLen> bytes{};
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class KeyState { Ok, Missing, WrongSize, Unreadable };

struct KeyRead {
  KeyState state;
  int error = 0;
};

KeyRead read_master_key(const fs::path& path, MasterKey& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {KeyState::Missing};
    return {KeyState::Unreadable, errno};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {KeyState::Unreadable, errno};
  if (!S_ISREG(st.st_mode)) return {KeyState::Unreadable, EINVAL};
  if (st.st_size != static_cast<off_t>(kKeyLen)) return {KeyState::WrongSize};
  std::size_t done = 0;
  while (done < kKeyLen) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + done, kKeyLen - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {KeyState::Unreadable, errno};
    }
    if (n == 0) return {KeyState::WrongSize};
    done += static_cast<std::size_t>(n);
  }
  return {KeyState::Ok};
}

[[noreturn]] void throw_unusable(const KeyRead& read) {
  if (read.state == KeyState::WrongSize) {
    throw AppError::crypto("the sealing key file has the wrong size");
  }
  throw AppError::crypto("the sealing key file cannot be read: " + os_error_text(read.error));
}

std::string staging_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint32_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  return fmt::format("{}.{}.{}.{:08x}.tmp", kKeyFileName, ::getpid(), counter.fetch_add(1), random);
}

// Writes a new key under a name of its own and publishes it without replacing: whoever
// publishes first wins, and every other racer reads the winner's key afterwards.
void create_master_key(const fs::path& dir, const fs::path& key_path) {
  try {
    create_private_dir(dir);
  } catch (const AppError& e) {
    throw AppError::crypto("the sealing key folder cannot be created: " + e.message());
  }
  MasterKey fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
    throw AppError::crypto("the random generator failed");
  }
  const fs::path staging = dir / staging_name();
  try {
    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw OsError(errno);
    std::size_t done = 0;
    while (done < kKeyLen) {
      ssize_t n = ::write(fd.get(), fresh.bytes.data() + done, kKeyLen - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw OsError(errno);
    if (::close(fd.release()) != 0) throw OsError(errno);
    try {
      rename_no_replace(staging, key_path);
    } catch (const AlreadyExistsError&) {
      // Another thread or process published first; its key is the one.
    }
  } catch (const AppError& e) {
    ::unlink(staging.c_str());
    throw AppError::crypto("the sealing key cannot be created: " + e.message());
  }
  ::unlink(staging.c_str());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::vector<std::uint8_t> associated_data(std::string_view label) {
  const std::string_view prefix(kAadPrefix, sizeof kAadPrefix);  // includes the zero byte
  std::vector<std::uint8_t> aad;
  aad.reserve(prefix.size() + label.size());
  for (char c : prefix) aad.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) aad.push_back(static_cast<std::uint8_t>(c));
  return aad;
}

}  // namespace

fs::path seal_key_dir() {
  const char* dir = std::getenv("KELDRIN_SEAL_DIR");
  if (dir != nullptr && dir[0] != '\0') return fs::path(dir);
  return config_dir();
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, std::string_view label) {
  const fs::path dir = seal_key_dir();
  const fs::path key_path = dir / kKeyFileName;
  MasterKey key;
  KeyRead read = read_master_key(key_path, key);
  if (read.state == KeyState::Missing) {
    create_master_key(dir, key_path);
    read = read_master_key(key_path, key);
  }
  if (read.state != KeyState::Ok) throw_unusable(read);

  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kHeaderLen - kTagLen) {
    throw AppError::crypto("the data is too large to seal");
  }
  std::vector<std::uint8_t> blob(kHeaderLen + plaintext.size() + kTagLen);
  blob[0] = kBlobVersion;
  if (RAND_bytes(blob.data() + 1, static_cast<int>(kNonceLen)) != 1) {
    throw AppError::crypto("the random generator failed");
  }
  const std::vector<std::uint8_t> aad = associated_data(label);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), blob.data() + 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  std::size_t written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), blob.data() + kHeaderLen, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    written = static_cast<std::size_t>(len);
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(ctx.get(), blob.data() + kHeaderLen + written, &len) == 1;
    written += static_cast<std::size_t>(len);
  }
  ok = ok && written == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                           blob.data() + kHeaderLen + plaintext.size()) == 1;
  if (!ok) {
    OPENSSL_cleanse(blob.data(), blob.size());
    throw AppError::crypto("sealing failed");
  }
  return blob;
}

std::optional<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob, std::string_view label) {
  if (blob.size() < kHeaderLen + kTagLen || blob[0] != kBlobVersion) return std::nullopt;
  if (blob.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;

  MasterKey key;
  // Never created here: a new key could not open anything sealed before it.
  if (read_master_key(seal_key_dir() / kKeyFileName, key).state != KeyState::Ok) return std::nullopt;

  const std::size_t ciphertext_len = blob.size() - kHeaderLen - kTagLen;
  const std::uint8_t* ciphertext = blob.data() + kHeaderLen;
  // The tag buffer must be writable for the OpenSSL control call.
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(blob.end() - kTagLen, blob.end(), tag.begin());
  const std::vector<std::uint8_t> aad = associated_data(label);

  std::vector<std::uint8_t> plaintext(ciphertext_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), blob.data() + 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  std::size_t written = 0;
  if (ok && ciphertext_len > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, ciphertext, static_cast<int>(ciphertext_len)) == 1;
    written = static_cast<std::size_t>(len);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
  if (ok) {
    // GCM writes nothing at the end; the buffer is only a valid pointer for the call.
    std::uint8_t tail[16];
    ok = EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    written += static_cast<std::size_t>(len);
  }
  if (!ok || written != ciphertext_len) {
    // Released before the tag check passed: must not leak out even in freed memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace keldrin::platform
