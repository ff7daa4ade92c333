#pragma once
// The small status files of the backup code (series state, deep-verify status) are replaced
// whole: readers see the old text or the new one, never a part. Failures keep the callers'
// own message prefixes, which users and tests read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::storage::detail {

inline void replace_text_file(const std::filesystem::path& target, std::string_view text,
                              std::string_view write_prefix, std::string_view commit_prefix) {
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::optional<platform::StagedFile> staged;
  try {
    staged.emplace(target, bytes);
  } catch (const platform::OsError& error) {
    throw AppError::io(std::string(write_prefix) + ": " + platform::os_error_text(error.code()));
  }
  try {
    staged->publish_replace();
  } catch (const platform::OsError& error) {
    throw AppError::io(std::string(commit_prefix) + ": " + platform::os_error_text(error.code()));
  }
}

}  // namespace keldrin::storage::detail
