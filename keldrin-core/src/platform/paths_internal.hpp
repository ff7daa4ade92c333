#pragma once

#include <filesystem>

namespace keldrin::platform::detail {

// <base>/keldrin-<uid>, created with mode 0700; refused (IoError) when it exists but is a
// link, is not a folder, is not ours or is open to group or others. user_temp_dir() passes
// /tmp; tests pass a folder of their own.
std::filesystem::path private_temp_dir_under(const std::filesystem::path& base);

}  // namespace keldrin::platform::detail
