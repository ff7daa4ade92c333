#include "keldrin/core/util/encoding.hpp"

#include <array>

namespace keldrin::util {
namespace {

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse table of an alphabet: value of each byte, or -1.
template <std::size_t N>
constexpr std::array<std::int8_t, 256> reverse_table(const char (&alphabet)[N]) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i + 1 < N; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kBase64StdValues = reverse_table(kBase64Std);
constexpr auto kBase64UrlValues = reverse_table(kBase64Url);
constexpr auto kBase32Values = reverse_table(kBase32);

// Encodes groups of `bits` bits, most significant first; the last group is padded with
// zero bits.
std::string encode_bits(std::span<const std::uint8_t> bytes, const char* alphabet, int bits) {
  std::string out;
  out.reserve((bytes.size() * 8 + bits - 1) / bits);
  std::uint32_t buffer = 0;
  int filled = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    filled += 8;
    while (filled >= bits) {
      filled -= bits;
      out.push_back(alphabet[(buffer >> filled) & mask]);
    }
  }
  if (filled > 0) out.push_back(alphabet[(buffer << (bits - filled)) & mask]);
  return out;
}

// Inverse of encode_bits for unpadded text. Refuses lengths that no byte string encodes
// to and non-zero leftover bits.
std::optional<std::vector<std::uint8_t>> decode_bits(std::string_view text,
                                                     const std::array<std::int8_t, 256>& values,
                                                     int bits) {
  const std::size_t total_bits = text.size() * static_cast<std::size_t>(bits);
  const std::size_t leftover = total_bits % 8;
  // A complete last character would have carried a whole byte: such lengths are impossible.
  if (leftover >= static_cast<std::size_t>(bits)) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(total_bits / 8);
  std::uint32_t buffer = 0;
  int filled = 0;
  for (char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << bits) | static_cast<std::uint32_t>(v);
    filled += bits;
    if (filled >= 8) {
      filled -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> filled));
    }
    buffer &= (1u << filled) - 1;
  }
  if (buffer != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode_bits(bytes, kBase64Url, 6);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_bits(text, kBase64UrlValues, 6);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out = encode_bits(bytes, kBase64Std, 6);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_bits(text.substr(0, text.size() - padding), kBase64StdValues, 6);
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  return encode_bits(bytes, kBase32, 5);
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  return decode_bits(text, kBase32Values, 5);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]);
    const int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace keldrin::util
