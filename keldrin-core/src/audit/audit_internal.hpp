#pragma once
// Private to the audit module: its logger and the HMAC-SHA256 engine that every MAC of the
// audit trail and of the MCP permissions file goes through.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/db/key32.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace keldrin::audit::detail {

std::shared_ptr<spdlog::logger> audit_logger();

using Digest32 = std::array<std::uint8_t, 32>;

// HMAC-SHA256 keyed once, reusable for many messages (reset() between them keeps the key),
// so a chain walk does not pay for a key set-up per row. One object per thread.
class HmacSha256 {
 public:
  explicit HmacSha256(const db::Key32& key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The MAC of everything fed since construction or the last reset; resets afterwards.
  Digest32 finish();

 private:
  void reset();
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Appends one field of the canonical row encoding: 0x00 for an absent value, else 0x01,
// the byte length as 8 big-endian bytes, then the bytes.
void append_canonical_field(std::vector<std::uint8_t>& out, std::optional<std::string_view> value);

inline std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// The row MAC of either chain: HMAC over the previous MAC's 64 characters (or the chain's
// genesis label when there is none) followed by the canonical encoding.
std::string chained_row_mac(HmacSha256& hmac, std::string_view genesis_label,
                            const std::optional<std::string>& prev_mac,
                            std::span<const std::uint8_t> message);

// Equal length and equal bytes, examined in full whatever the first difference.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace keldrin::audit::detail
