#include "keldrin/core/audit/audit_mac.hpp"

#include "audit/audit_internal.hpp"

namespace keldrin::audit {

std::array<std::uint8_t, 32> audit_key_mac(const db::Key32& key,
                                           std::initializer_list<std::string_view> parts) {
  detail::HmacSha256 hmac(key);
  for (std::string_view part : parts) hmac.update(part);
  return hmac.finish();
}

}  // namespace keldrin::audit
