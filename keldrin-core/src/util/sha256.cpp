#include "keldrin/core/util/sha256.hpp"

#include <openssl/evp.h>

#include <array>

#include "keldrin/core/app_error.hpp"

namespace keldrin::util {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw AppError::crypto("SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex_of_pair(std::string_view first, std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  joined.append(first).append(":").append(second);
  return sha256_hex(std::string_view(joined));
}

}  // namespace keldrin::util
