#pragma once
// The stored form of the audit trail's hash chain: the canonical byte encoding of an
// `audit_log` row, the row MAC that links it to the row before, and the anchor MAC that pins
// the row counts and the newest MAC.
//
// Every MAC is HMAC-SHA256 keyed directly with the 32-byte audit key and stored as 64
// lowercase hexadecimal characters. Everything here is fixed for the life of a vault:
// changing the encoding, the label or the text form makes every existing chain fail to
// verify. Pure functions, safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::audit {

// Stands in the MAC input of the first chained row, in place of the missing previous MAC.
// Never stored. 18 ASCII bytes; must differ from the MCP chain's label so that rows of one
// chain can never verify in the other.
inline constexpr std::string_view kAuditGenesisLabel = "keldrin-audit-gen1";
static_assert(kAuditGenesisLabel.size() == 18);

// Length of every stored MAC text.
inline constexpr std::size_t kMacHexLength = 64;

// 32 bytes as 64 lowercase hexadecimal characters.
std::string mac_hex(std::span<const std::uint8_t, 32> digest);

// The canonical encoding of a row: for each of the nine fields in this order, 0x00 when the
// field is NULL, else 0x01, its UTF-8 byte length as an unsigned 64-bit big-endian number,
// and its bytes exactly as stored. An empty text and a NULL therefore never collide.
std::vector<std::uint8_t> audit_mac_message(std::string_view id,
                                            const std::optional<std::string>& user_id,
                                            const std::optional<std::string>& username,
                                            std::string_view action, std::string_view entity_type,
                                            const std::optional<std::string>& entity_id,
                                            const std::optional<std::string>& patient_id,
                                            const std::optional<std::string>& details,
                                            std::string_view created_at);

// HMAC(key, prev_mac's 64 ASCII characters, or kAuditGenesisLabel when absent, then the
// message), as 64 lowercase hex characters.
std::string audit_row_mac(const db::Key32& key, const std::optional<std::string>& prev_mac,
                          std::span<const std::uint8_t> message);

// HMAC(key, "<legacy_count>:<chained_count>:<last_mac>") with the counts in plain signed
// decimal, as 64 lowercase hex characters. The MCP chain's anchor uses the same MAC.
std::string audit_anchor_mac(const db::Key32& key, std::int64_t legacy_count,
                             std::int64_t chained_count, std::string_view last_mac);

}  // namespace keldrin::audit
