#include "keldrin/core/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>

#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/percent_encoding.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::auth {
namespace {

std::optional<std::uint32_t> read_code(std::string_view code) {
  code = util::trim_white_space(code);
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Leading zeros keep the value small, so any length of them is fine; anything that
    // reaches a seventh significant digit can never match.
    if (value >= kTotpModulus) return std::nullopt;
  }
  return value;
}

}  // namespace

std::uint32_t totp_code_at_step(std::span<const std::uint8_t> key, std::uint64_t step) {
  std::array<std::uint8_t, 8> counter{};
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step & 0xFF);
    step >>= 8;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_length = 0;
  // An empty key is a valid HMAC key; HMAC only fails on allocation, which yields no code.
  static const std::uint8_t kNoKey = 0;
  if (HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           counter.data(), counter.size(), mac.data(), &mac_length) == nullptr ||
      mac_length < 20) {
    return kTotpModulus;  // matches no code
  }
  const std::size_t offset = mac[mac_length - 1] & 0x0F;
  const std::uint32_t truncated = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                                  (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                  (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                  static_cast<std::uint32_t>(mac[offset + 3]);
  return truncated % kTotpModulus;
}

TotpMatch verify_totp_code(std::string_view secret_base32, std::string_view code,
                           std::uint64_t unix_seconds) {
  const std::optional<std::vector<std::uint8_t>> key = util::base32_decode(secret_base32);
  if (!key) return {};
  const std::optional<std::uint32_t> value = read_code(code);
  if (!value) return {};
  const std::uint64_t current = unix_seconds / kTotpStepSeconds;
  const std::uint64_t candidates[] = {current + 1, current, current - 1};
  const std::size_t count = unix_seconds >= kTotpStepSeconds ? 3 : 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (totp_code_at_step(*key, candidates[i]) == *value) return {true, candidates[i]};
  }
  return {};
}

std::string generate_totp_secret() {
  return util::base32_encode(util::random_bytes(kTotpSecretBytes));
}

}  // namespace keldrin::auth

namespace keldrin::auth {

std::string build_totp_uri(std::string_view secret_base32, std::string_view account,
                           std::string_view issuer) {
  const std::string encoded_issuer = util::percent_encode_unreserved(issuer);
  return "otpauth://totp/" + encoded_issuer + ":" + util::percent_encode_unreserved(account) +
         "?secret=" + std::string(secret_base32) + "&issuer=" + encoded_issuer +
         "&algorithm=SHA1&digits=" + std::to_string(6) +
         "&period=" + std::to_string(kTotpStepSeconds);
}

}  // namespace keldrin::auth
