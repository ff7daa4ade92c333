#include "keldrin/core/templates/small_utilities.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::templates {

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hex_of_first_bytes(std::span<const std::uint8_t> bytes, std::size_t count) {
  return util::hex_lower(bytes.first(std::min(count, bytes.size())));
}

std::string page_key_select_list(std::size_t first, std::size_t end) {
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    out += ", pg.k" + std::to_string(i) + " AS k" + std::to_string(i);
  }
  return out;
}

std::string model_group_id_or_new(const std::optional<std::string>& id) {
  return id ? *id : util::new_uuid_v4();
}

}  // namespace keldrin::templates
