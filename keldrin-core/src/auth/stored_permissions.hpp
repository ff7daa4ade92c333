#pragma once
// Reading the stored `roles.permissions` text.

#include <cstddef>
#include <string_view>

#include "keldrin/core/auth/permission.hpp"

namespace keldrin::auth::detail {

// The permissions a stored text lists. A text that is not a JSON array of strings lists
// none; strings that are not a permission key are skipped and, when `unknown_keys` is
// given, counted there (every occurrence).
PermissionSet known_permissions(std::string_view stored_text, std::size_t* unknown_keys = nullptr);

}  // namespace keldrin::auth::detail
