#include "keldrin/core/auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::auth {
namespace {

// Field lengths of the PHC string format: identifiers up to 32 characters, parameter
// values up to 64.
constexpr std::size_t kMaxIdentLength = 32;
constexpr std::size_t kMaxValueLength = 64;
// Output lengths a stored hash may carry; outside them the check fails.
constexpr std::size_t kMinOutputBytes = 10;
constexpr std::size_t kMaxOutputBytes = 64;

std::atomic<std::uint64_t> computations{0};

int run_argon2(std::uint32_t passes, std::uint32_t memory_kib, std::uint32_t lanes,
               std::string_view secret, std::span<const std::uint8_t> salt,
               std::span<std::uint8_t> output, argon2_type type, argon2_version version) {
  computations.fetch_add(1, std::memory_order_relaxed);
  return argon2_hash(passes, memory_kib, lanes, secret.data(), secret.size(), salt.data(),
                     salt.size(), output.data(), output.size(), nullptr, 0, type, version);
}

struct PhcString {
  std::string_view algorithm;
  std::optional<std::string_view> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> output;
};

[[noreturn]] void fail_format(std::string_view description) {
  throw AppError::crypto(std::string(kInvalidHashFormatPrefix) + std::string(description));
}

bool is_ident(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentLength &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

bool is_param_value(std::string_view text) {
  return !text.empty() && text.size() <= kMaxValueLength &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '+' || c == '.' || c == '-';
         });
}

// Standard base64 without padding, canonical only (the unused low bits of the last
// character must be zero), as the PHC format writes salts and outputs.
std::optional<std::vector<std::uint8_t>> decode_b64_unpadded(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  return util::base64_decode(padded);
}

std::string encode_b64_unpadded(std::span<const std::uint8_t> bytes) {
  std::string text = util::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// $<algorithm>[$v=<version>][$<name>=<value>(,<name>=<value>)*]$<salt>$<output>
PhcString parse_phc(std::string_view text) {
  if (text.empty()) fail_format("the hash is empty");
  if (text.front() != '$') fail_format("the hash does not start with `$`");
  std::vector<std::string_view> fields = split(text.substr(1), '$');
  std::size_t next = 0;
  PhcString phc;
  phc.algorithm = fields[next++];
  if (!is_ident(phc.algorithm)) fail_format("the algorithm identifier is not valid");
  if (next < fields.size() && fields[next].starts_with("v=")) {
    phc.version = fields[next++].substr(2);
    if (!is_param_value(*phc.version)) fail_format("the version field is not valid");
  }
  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    for (std::string_view item : split(fields[next++], ',')) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) fail_format("a parameter has no value");
      const std::string_view name = item.substr(0, eq);
      const std::string_view value = item.substr(eq + 1);
      if (!is_ident(name) || !is_param_value(value)) fail_format("a parameter is not valid");
      for (const auto& [seen, unused] : phc.params) {
        if (seen == name) fail_format("a parameter occurs twice");
      }
      phc.params.emplace_back(name, value);
    }
  }
  if (next >= fields.size()) fail_format("the salt is missing");
  auto salt = decode_b64_unpadded(fields[next++]);
  if (!salt) fail_format("the salt is not valid base64");
  phc.salt = std::move(*salt);
  if (next >= fields.size()) fail_format("the hash output is missing");
  auto output = decode_b64_unpadded(fields[next++]);
  if (!output) fail_format("the hash output is not valid base64");
  phc.output = std::move(*output);
  if (next != fields.size()) fail_format("the hash has fields after its output");
  return phc;
}

std::optional<std::uint32_t> read_decimal_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

struct Argon2Inputs {
  argon2_type type;
  argon2_version version;
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t lanes;
};

// The parameters to recompute with, or nullopt when the stored hash cannot be checked.
std::optional<Argon2Inputs> usable_inputs(const PhcString& phc) {
  Argon2Inputs inputs{};
  if (phc.algorithm == "argon2id") {
    inputs.type = Argon2_id;
  } else if (phc.algorithm == "argon2i") {
    inputs.type = Argon2_i;
  } else if (phc.algorithm == "argon2d") {
    inputs.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  if (!phc.version || *phc.version == "19") {
    inputs.version = ARGON2_VERSION_13;
  } else if (*phc.version == "16") {
    inputs.version = ARGON2_VERSION_10;
  } else {
    return std::nullopt;
  }
  std::optional<std::uint32_t> memory, passes, lanes;
  for (const auto& [name, value] : phc.params) {
    std::optional<std::uint32_t>* slot = name == "m"   ? &memory
                                         : name == "t" ? &passes
                                         : name == "p" ? &lanes
                                                       : nullptr;
    // A secret key id or associated data would need material this system never has.
    if (slot == nullptr) return std::nullopt;
    *slot = read_decimal_u32(value);
    if (!*slot) return std::nullopt;
  }
  if (!memory || !passes || !lanes) return std::nullopt;
  if (*memory > kArgon2MaxMemoryKib || *passes == 0 || *passes > kArgon2MaxPasses || *lanes == 0 ||
      *lanes > kArgon2MaxLanes) {
    return std::nullopt;
  }
  if (phc.output.size() < kMinOutputBytes || phc.output.size() > kMaxOutputBytes)
    return std::nullopt;
  inputs.memory_kib = *memory;
  inputs.passes = *passes;
  inputs.lanes = *lanes;
  return inputs;
}

}  // namespace

std::string hash_password(std::string_view secret) {
  std::vector<std::uint8_t> salt = util::random_bytes(kArgon2SaltBytes);
  std::vector<std::uint8_t> output(kArgon2OutputBytes);
  const int rc = run_argon2(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, secret, salt, output,
                            Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    throw AppError::crypto(std::string(kHashingFailedPrefix) + argon2_error_message(rc));
  }
  std::string text = "$argon2id$v=19$m=" + std::to_string(kArgon2MemoryKib) +
                     ",t=" + std::to_string(kArgon2Passes) + ",p=" + std::to_string(kArgon2Lanes) +
                     "$" + encode_b64_unpadded(salt) + "$" + encode_b64_unpadded(output);
  OPENSSL_cleanse(output.data(), output.size());
  return text;
}

bool verify_password(std::string_view candidate, std::string_view stored) {
  const PhcString phc = parse_phc(stored);
  const std::optional<Argon2Inputs> inputs = usable_inputs(phc);
  if (!inputs) return false;
  std::vector<std::uint8_t> computed(phc.output.size());
  const int rc = run_argon2(inputs->passes, inputs->memory_kib, inputs->lanes, candidate, phc.salt,
                            computed, inputs->type, inputs->version);
  // A salt the library refuses (shorter than 8 bytes) or memory below 8 KiB per lane is an
  // unusable hash, not an error.
  const bool equal =
      rc == ARGON2_OK && CRYPTO_memcmp(computed.data(), phc.output.data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return equal;
}

std::uint64_t argon2_computation_count() noexcept {
  return computations.load(std::memory_order_relaxed);
}

bool verify_trimmed_secret(std::string_view candidate, std::string_view stored) {
  try {
    return verify_password(util::trim_white_space(candidate), stored);
  } catch (const AppError&) {
    return false;
  }
}

}  // namespace keldrin::auth
