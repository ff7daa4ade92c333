#include "keldrin/core/auth/permission.hpp"

namespace keldrin::auth {

std::vector<std::string> PermissionSet::keys() const {
  std::vector<std::string> keys;
  keys.reserve(size());
  for (Permission p : kPermissionsInKeyOrder) {
    if (contains(p)) keys.emplace_back(permission_key(p));
  }
  return keys;
}

PermissionSet permission_set_from_keys(std::span<const std::string> keys,
                                       std::size_t* unknown_keys) {
  PermissionSet set;
  for (const std::string& key : keys) {
    if (const auto permission = permission_from_key(key)) {
      set.insert(*permission);
    } else if (unknown_keys != nullptr) {
      ++*unknown_keys;
    }
  }
  return set;
}

}  // namespace keldrin::auth
