#include "storage/gcm_cipher.hpp"

#include <climits>

#include "keldrin/core/app_error.hpp"

namespace keldrin::storage::detail {
namespace {

[[noreturn]] void encryption_failed() { throw AppError::crypto("Encryption failed"); }

// EVP lengths are int: feed larger spans in pieces.
constexpr std::size_t kEvpPiece = std::size_t{1} << 30;

}  // namespace

GcmCipher::GcmCipher(std::span<const std::uint8_t> key, Direction direction)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (key.size() != 32) throw AppError::crypto("Cipher init failed: Invalid Length");
  const bool enc = direction == Direction::Encrypt;
  if (!ctx_ ||
      (enc ? EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
           : EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      (enc ? EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr)
           : EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr)) != 1) {
    throw AppError::crypto("Cipher init failed: OpenSSL refused the key");
  }
}

void GcmCipher::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag) {
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1)
    encryption_failed();
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    encryption_failed();
  }
  for (std::size_t off = 0; off < data.size(); off += kEvpPiece) {
    const std::size_t n = std::min(kEvpPiece, data.size() - off);
    if (EVP_EncryptUpdate(ctx_.get(), data.data() + off, &len, data.data() + off,
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      encryption_failed();
    }
  }
  if (EVP_EncryptFinal_ex(ctx_.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    encryption_failed();
  }
}

bool GcmCipher::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<std::uint8_t> data, std::span<const std::uint8_t, 16> tag) {
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  for (std::size_t off = 0; off < data.size(); off += kEvpPiece) {
    const std::size_t n = std::min(kEvpPiece, data.size() - off);
    if (EVP_DecryptUpdate(ctx_.get(), data.data() + off, &len, data.data() + off,
                          static_cast<int>(n)) != 1) {
      return false;
    }
  }
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  std::uint8_t scratch[16];
  return EVP_DecryptFinal_ex(ctx_.get(), scratch, &len) == 1;
}

void chunk_nonce(std::span<const std::uint8_t, 7> prefix, std::uint32_t counter, bool final,
                 std::span<std::uint8_t, 12> out) noexcept {
  for (std::size_t i = 0; i < 7; ++i) out[i] = prefix[i];
  out[7] = static_cast<std::uint8_t>(counter >> 24);
  out[8] = static_cast<std::uint8_t>(counter >> 16);
  out[9] = static_cast<std::uint8_t>(counter >> 8);
  out[10] = static_cast<std::uint8_t>(counter);
  out[11] = final ? 1 : 0;
}

}  // namespace keldrin::storage::detail
