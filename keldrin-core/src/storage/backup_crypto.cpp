#include "keldrin/core/storage/backup_crypto.hpp"

#include <argon2.h>

#include <algorithm>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::storage {
namespace {

// Argon2id parameters of the backup key. A backup opens only with the very same values.
constexpr std::uint32_t kArgonMemoryKiB = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
// The widest Base64 salt text the derivation takes (48 salt-text bytes).
constexpr std::size_t kMaxSaltBase64 = 64;

constexpr std::string_view kDecryptionFailed = "Decryption failed -- wrong key or corrupted data";

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "cipher error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// OpenSSL takes int lengths; longer inputs are out of the cipher's reach here.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT32_MAX); }

std::string base64_unpadded(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  for (; i + 3 <= text.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = text.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, const BackupKey& key,
                               std::span<const std::uint8_t> associated_data) {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) {
    throw AppError::crypto("Encryption failed: input too long for AES-GCM");
  }
  std::vector<std::uint8_t> out(kSealOverhead + plaintext.size());
  util::fill_random(std::span(out.data(), kSealNonceSize));

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  std::uint8_t* const body = out.data() + kSealNonceSize;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      (!associated_data.empty() &&
       EVP_EncryptUpdate(context.get(), nullptr, &length, associated_data.data(),
                         static_cast<int>(associated_data.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(context.get(), body, &length, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(context.get(), body + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                          body + plaintext.size()) != 1) {
    throw AppError::crypto("Encryption failed: " + openssl_error_text());
  }
  return out;
}

std::vector<std::uint8_t> open_sealed(std::span<const std::uint8_t> sealed, const BackupKey& key,
                                      std::span<const std::uint8_t> associated_data) {
  if (sealed.size() <= 11) throw AppError::crypto("Encrypted data too short");
  if (sealed.size() < kSealOverhead || !fits_int(sealed.size()) ||
      !fits_int(associated_data.size())) {
    throw AppError::crypto(std::string(kDecryptionFailed));
  }
  const std::size_t body_size = sealed.size() - kSealOverhead;
  std::vector<std::uint8_t> plain(body_size);
  const std::uint8_t* const body = sealed.data() + kSealNonceSize;
  std::uint8_t tag[kSealTagSize];
  std::copy_n(body + body_size, kSealTagSize, tag);

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  const bool ok = context &&
                  EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                     sealed.data()) == 1 &&
                  (associated_data.empty() ||
                   EVP_DecryptUpdate(context.get(), nullptr, &length, associated_data.data(),
                                     static_cast<int>(associated_data.size())) == 1) &&
                  (body_size == 0 || EVP_DecryptUpdate(context.get(), plain.data(), &length, body,
                                                       static_cast<int>(body_size)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(kSealTagSize), tag) == 1 &&
                  EVP_DecryptFinal_ex(context.get(), plain.data() + body_size, &length) == 1;
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw AppError::crypto(std::string(kDecryptionFailed));
  }
  return plain;
}

BackupKey derive_backup_key(std::string_view passphrase, std::string_view salt_text) {
  if (salt_text.empty()) throw AppError::crypto("Encryption salt must not be empty");
  const std::string salt = base64_unpadded(salt_text);
  if (salt.size() > kMaxSaltBase64) {
    throw AppError::crypto(
        "Invalid salt: the salt text does not fit the 64-character Base64 buffer");
  }
  BackupKey key{};
  const int rc =
      argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, passphrase.data(),
                        passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK)
    throw AppError::crypto(std::string("Key derivation failed: ") + argon2_error_message(rc));
  return key;
}

}  // namespace keldrin::storage
