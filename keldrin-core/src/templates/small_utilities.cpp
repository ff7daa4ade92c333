#include "keldrin/core/templates/small_utilities.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::templates {

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_hex_of_pair(std::string_view first, std::string_view second) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, first.data(), first.size()) == 1 &&
                  EVP_DigestUpdate(context, ":", 1) == 1 &&
                  EVP_DigestUpdate(context, second.data(), second.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size();
  EVP_MD_CTX_free(context);
  if (!ok) throw AppError::crypto("sha-256 is unavailable");
  return util::hex_lower(digest);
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

std::string model_group_id_or_new(const std::optional<std::string>& id) { return id ? *id : util::new_uuid_v4(); }

}  // namespace keldrin::templates
