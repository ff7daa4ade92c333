#pragma once
// AES-256-GCM with one OpenSSL context keyed once and re-used for every chunk of a file:
// re-keying per chunk would cost more than the chunk's encryption. One object belongs to one
// reader or writer; not shared between threads.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace keldrin::storage::detail {

class GcmCipher {
 public:
  enum class Direction { Encrypt, Decrypt };

  // Throws CryptoError "Cipher init failed: Invalid Length" for a key that is not 32 bytes,
  // "Cipher init failed: <text>" when OpenSSL refuses.
  GcmCipher(std::span<const std::uint8_t> key, Direction direction);

  // Encrypts `data` in place with the 12-byte nonce and the associated data, writes the
  // 16-byte tag. Throws CryptoError "Encryption failed".
  void seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag);
  // Decrypts `data` in place and checks the tag (in constant time, by OpenSSL). False on a
  // wrong key, wrong associated data or damage; `data` then holds garbage.
  bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<std::uint8_t> data, std::span<const std::uint8_t, 16> tag);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// A 12-byte chunk nonce: prefix, counter (u32 big-endian), final flag.
void chunk_nonce(std::span<const std::uint8_t, 7> prefix, std::uint32_t counter, bool final,
                 std::span<std::uint8_t, 12> out) noexcept;

inline void put_u32_le(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64_le(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get_u32_le(const std::uint8_t* in) noexcept {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace keldrin::storage::detail
