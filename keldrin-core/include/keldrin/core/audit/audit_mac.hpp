#pragma once
// One HMAC-SHA256 under the audit key, for the modules above audit that sign their own files
// with it (the MCP permissions file). The audit trail's own chain keeps its engine private.
// Pure apart from OpenSSL; safe on any thread.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::audit {

// The MAC of the parts fed one after the other, with nothing between them. A failure of the
// crypto library throws AppError::crypto.
std::array<std::uint8_t, 32> audit_key_mac(const db::Key32& key,
                                           std::initializer_list<std::string_view> parts);

}  // namespace keldrin::audit
