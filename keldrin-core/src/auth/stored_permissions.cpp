#include "auth/stored_permissions.hpp"

#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::auth::detail {

PermissionSet known_permissions(std::string_view stored_text, std::size_t* unknown_keys) {
  std::vector<std::string> keys;
  try {
    keys = json::from_json_text<std::vector<std::string>>(stored_text);
  } catch (const json::ReadError&) {
    // A damaged row holds nothing; it never fails the read of the others.
    return {};
  }
  return permission_set_from_keys(keys, unknown_keys);
}

}  // namespace keldrin::auth::detail
