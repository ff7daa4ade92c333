#pragma once
// Small helpers shared by the imports and the search: digest texts, idempotency keys and the
// page-key select list. Pure functions (model_group_id_or_new reads the random source).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keldrin::templates {

// Exactly 64 characters of 0-9 and a-f; uppercase digits do not count.
bool is_sha256_hex(std::string_view text);

// Two lowercase hex digits per byte for the first `count` bytes (all when there are fewer).
std::string hex_of_first_bytes(std::span<const std::uint8_t> bytes, std::size_t count);

// ", pg.k<i> AS k<i>" for i in [first, end); empty when first >= end.
std::string page_key_select_list(std::size_t first, std::size_t end);

// The id as given, or a fresh lowercase hyphenated version-4 UUID.
std::string model_group_id_or_new(const std::optional<std::string>& id);

}  // namespace keldrin::templates
