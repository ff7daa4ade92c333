#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::mcp {
namespace {

constexpr std::string_view kReceiptKey = "mcpPolicySignedAt";
constexpr std::string_view kReceiptReadFailed = "MCP policy signing receipt could not be read";
constexpr std::string_view kReceiptSaveFailed = "MCP policy signing receipt could not be saved";

// A settings file is a few kilobytes; far more is no settings file of ours.
constexpr std::size_t kSettingsFileLimit = 16 * 1024 * 1024;

// The settings file's bytes; nullopt when there is none. Throws AppError when it exists but
// cannot be read.
std::optional<std::string> read_settings_bytes(const std::filesystem::path& data_folder) {
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes =
        platform::read_file_if_exists(config::settings_file_path(data_folder), kSettingsFileLimit);
  } catch (const std::exception&) {
    throw AppError::io(std::string(kReceiptReadFailed));
  }
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<std::string> mcp_policy_signed_at(const std::filesystem::path& data_folder) {
  const std::optional<std::string> bytes = read_settings_bytes(data_folder);
  if (!bytes) return std::nullopt;
  try {
    return config::parse_settings_file_bytes(*bytes).mcp_policy_signed_at;
  } catch (const json::ReadError&) {
    // Settings that do not read say nothing about the receipt, and the answer decides whether
    // an unsigned permission file may pass: the caller must refuse it.
    throw AppError::io(std::string(kReceiptReadFailed));
  }
}

void record_mcp_policy_signing(const std::filesystem::path& data_folder,
                               std::string_view signed_at) {
  try {
    const config::SettingsLock held(data_folder);
    config::put_settings_keys(
        held, data_folder,
        {json::Member{std::string(kReceiptKey), json::Value::string(std::string(signed_at)), {}}});
  } catch (const AppError&) {
    // A file that cannot be read or holds no settings object is left as it is.
    throw AppError::io(std::string(kReceiptSaveFailed));
  }
}

}  // namespace keldrin::mcp
