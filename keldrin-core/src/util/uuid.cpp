#include "keldrin/core/util/uuid.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/utf8_decode.hpp"

namespace keldrin::util {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Start of each hyphenated group, and its length.
constexpr std::size_t kGroupStart[5] = {0, 9, 14, 19, 24};
constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string canonical_text(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Reads 32 hex digits from `digits` (hyphens already removed).
std::optional<Bytes> read_hex32(std::string_view digits) {
  Bytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::optional<Bytes> read_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (int g = 0; g < 5; ++g) {
    if (g > 0 && s[kGroupStart[g] - 1] != '-') return std::nullopt;
    digits.append(s.substr(kGroupStart[g], kGroupLen[g]));
  }
  return read_hex32(digits);
}

std::optional<Bytes> try_read(std::string_view s) {
  if (s.size() == 32) return read_hex32(s);
  if (s.size() == 36) return read_hyphenated(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    return read_hyphenated(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with(kUrnPrefix))
    return read_hyphenated(s.substr(kUrnPrefix.size()));
  return std::nullopt;
}

// Explains why try_read refused `text`, naming the first fault a reader would notice.
std::string describe_fault(std::string_view text) {
  if (!is_valid_utf8(text)) return "non-UTF8 input";
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    simple = true;
  }

  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t index = pos;
    const char32_t c = next_code_point(body, pos).value;
    if (c == U'-') {
      if (hyphens < 4) bounds[hyphens] = index;
      ++hyphens;
    } else if (c >= 0x80 || hex_value(static_cast<char>(c)) < 0) {
      std::string shown;
      append_utf8(shown, c);
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
          "found `{}` at {}",
          shown, index + offset + 1);
    }
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       text.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  std::size_t group_start = 0;
  for (int g = 0; g < 4; ++g) {
    const std::size_t len = bounds[g] - group_start;
    if (len != kGroupLen[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLen[g],
                         len);
    }
    group_start = bounds[g] + 1;
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     body.size() - group_start);
}

}  // namespace

std::string new_uuid_v4() {
  Bytes b{};
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return canonical_text(b);
}

UuidParse parse_uuid(std::string_view text) {
  if (auto bytes = try_read(text)) return UuidParse{canonical_text(*bytes), {}};
  std::string error = describe_fault(text);
  // Every refused text has a fault the scan names; this guards the invariant.
  if (error.empty()) error = "failed to parse a UUID";
  return UuidParse{{}, std::move(error)};
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  UuidParse parsed = parse_uuid(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed.canonical);
}

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace keldrin::util
