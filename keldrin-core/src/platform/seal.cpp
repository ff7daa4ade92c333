#include "keldrin/core/platform/seal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/paths.hpp"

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
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    // One byte more than a key: enough to tell a longer file without reading all of it.
    bytes = read_file_if_exists(path, kKeyLen, LinkPolicy::Refuse);
  } catch (const FileTooLargeError&) {
    return {KeyState::WrongSize};
  } catch (const OsError& error) {
    return {KeyState::Unreadable, error.code()};
  }
  if (!bytes) return {KeyState::Missing};
  const bool right_size = bytes->size() == kKeyLen;
  if (right_size) std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return {right_size ? KeyState::Ok : KeyState::WrongSize};
}

[[noreturn]] void throw_unusable(const KeyRead& read) {
  if (read.state == KeyState::WrongSize) {
    throw AppError::crypto("the sealing key file has the wrong size");
  }
  throw AppError::crypto("the sealing key file cannot be read: " + os_error_text(read.error));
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
  try {
    write_new_file_atomic(key_path, fresh.bytes);
  } catch (const AlreadyExistsError&) {
    // Another thread or process published first; its key is the one.
  } catch (const AppError& e) {
    throw AppError::crypto("the sealing key cannot be created: " + e.message());
  }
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

  // A blob of nothing could never be told from a failed open, which unseal refuses: the
  // secret would be lost at the first read instead of refused here.
  if (plaintext.empty()) throw AppError::crypto("there is nothing to seal: the secret is empty");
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
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) == 1 &&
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

std::optional<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob,
                                                std::string_view label) {
  if (blob.size() < kHeaderLen + kTagLen || blob[0] != kBlobVersion) return std::nullopt;
  if (blob.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;

  MasterKey key;
  // Never created here: a new key could not open anything sealed before it.
  if (read_master_key(seal_key_dir() / kKeyFileName, key).state != KeyState::Ok)
    return std::nullopt;

  const std::size_t ciphertext_len = blob.size() - kHeaderLen - kTagLen;
  const std::uint8_t* ciphertext = blob.data() + kHeaderLen;
  // The tag buffer must be writable for the OpenSSL control call.
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(blob.end() - kTagLen, blob.end(), tag.begin());
  const std::vector<std::uint8_t> aad = associated_data(label);

  std::vector<std::uint8_t> plaintext(ciphertext_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), blob.data() + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  std::size_t written = 0;
  if (ok && ciphertext_len > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, ciphertext,
                           static_cast<int>(ciphertext_len)) == 1;
    written = static_cast<std::size_t>(len);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                 tag.data()) == 1;
  if (ok) {
    // GCM writes nothing at the end; the buffer is only a valid pointer for the call.
    std::uint8_t tail[16];
    ok = EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    written += static_cast<std::size_t>(len);
  }
  // An empty plaintext is never a secret this program sealed; answering it as success would
  // hand a caller an empty key or record instead of the unseal error.
  if (!ok || written != ciphertext_len || ciphertext_len == 0) {
    // Released before the tag check passed: must not leak out even in freed memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace keldrin::platform
