#pragma once
// Binary-to-text encodings. Decoders are strict: they accept only the canonical text of
// some byte string (right alphabet, right length, padding exactly as the variant says,
// unused trailing bits zero), so one value never has two accepted spellings.
// Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::util {

// RFC 4648 section 5 (URL- and file-name-safe alphabet, "-" and "_"), no "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// RFC 4648 section 4 (standard alphabet, "+" and "/"), with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// RFC 4648 section 6 (A-Z, 2-7), no padding; upper case only. TOTP secrets use it.
std::string base32_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Reads hex digits of either case; nullopt on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The bytes of a text, for the encoders above.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace keldrin::util
