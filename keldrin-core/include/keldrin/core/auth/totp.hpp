#pragma once
// Time-based one-time codes (RFC 6238): HMAC-SHA1, 30-second steps counted from the Unix
// epoch, six digits. Secrets are RFC 4648 base32 text (A-Z, 2-7, no padding).
// Pure functions apart from the generator; safe on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace keldrin::auth {

// Seconds per step, digits per code: what every authenticator app assumes by default.
inline constexpr std::uint64_t kTotpStepSeconds = 30;
inline constexpr std::uint32_t kTotpModulus = 1'000'000;
// 160 bits, the HMAC-SHA1 block-friendly size RFC 4226 recommends; 32 base32 characters.
inline constexpr std::size_t kTotpSecretBytes = 20;

struct TotpMatch {
  bool matched = false;
  std::uint64_t step = 0;  // the step whose code matched; 0 without a match

  bool operator==(const TotpMatch&) const = default;
};

// The code of one step of `key` (RFC 4226 dynamic truncation, modulo 1000000).
std::uint32_t totp_code_at_step(std::span<const std::uint8_t> key, std::uint64_t step);

// Checks a typed code against the secret at `unix_seconds`. The code may carry surrounding
// white space and one leading "+", then decimal digits only, read as a number below
// 1000000 (leading zeros and fewer than six digits allowed). The steps t/30 + 1, t/30 and,
// when t >= 30, t/30 - 1 are tried in this order, so a generator up to one step ahead or
// behind is accepted; the first match is answered. A secret that does not decode, or a code
// of any other form, is no match. Never fails.
TotpMatch verify_totp_code(std::string_view secret_base32, std::string_view code,
                           std::uint64_t unix_seconds);

// A new secret: kTotpSecretBytes from the operating system's generator in base32
// (32 upper-case characters). Throws CryptoError only when the generator fails.
std::string generate_totp_secret();

// The enrolment URI an authenticator app reads from a QR code: "otpauth://totp/" issuer ":"
// account "?secret=" secret "&issuer=" issuer "&algorithm=SHA1&digits=6&period=30", issuer
// and account percent-encoded (RFC 3986 unreserved kept), the secret as given.
std::string build_totp_uri(std::string_view secret_base32, std::string_view account,
                           std::string_view issuer);

}  // namespace keldrin::auth
