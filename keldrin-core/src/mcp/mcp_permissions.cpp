#include "keldrin/core/mcp/mcp_permissions.hpp"

#include "keldrin/core/util/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_mac.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::mcp {
namespace {

// Opens the MAC input of every tag, so that a tag can never be replayed as the MAC of
// anything else made with the audit key. 31 printable ASCII characters and one zero byte;
// fixed for good, since every signed file on disk depends on it.
constexpr std::array<char, 32> kTagDomainLabel = {
    'k', 'e', 'l', 'd', 'r', 'i', 'n', '-', 'm', 'c', 'p', '-', 'p', 'e', 'r', 'm',
    'i', 's', 's', 'i', 'o', 'n', 's', '-', 't', 'a', 'g', '-', 'v', '0', '1', '\0'};

constexpr std::string_view kIntegrityMacFailed = "MCP permission integrity verification failed";
constexpr std::string_view kDirectoryFailed = "MCP permission config directory creation failed";
constexpr std::string_view kSerializationFailed = "MCP permission config serialization failed";
constexpr std::string_view kStagingFailed = "MCP permission config staging write failed";
constexpr std::string_view kPublicationFailed = "MCP permission config publication failed";

std::shared_ptr<spdlog::logger> permissions_logger() {
  return util::get_logger("keldrin_core::mcp::permissions");
}

// Neither the path nor the system's error text goes into the message.
[[noreturn]] void io_failure(std::string_view what) {
  throw AppError::io(std::string(what) + ": " + std::string(util::kRedactedText));
}

// A signed file as it stands on disk: the record and its tag.
struct SignedMcpPermissionFile {
  std::uint32_t version = 0;
  bool provider_notice_acknowledged = false;
  std::map<std::string, bool> permissions;
  std::map<std::string, std::string> data_classification;
  std::vector<std::uint8_t> integrity_tag;
};
KELDRIN_JSON_RECORD(SignedMcpPermissionFile, "SignedMcpPermissionFile",
                    req("version", &SignedMcpPermissionFile::version),
                    req("provider_notice_acknowledged",
                        &SignedMcpPermissionFile::provider_notice_acknowledged),
                    req("permissions", &SignedMcpPermissionFile::permissions),
                    req("data_classification", &SignedMcpPermissionFile::data_classification),
                    req("integrityTag", &SignedMcpPermissionFile::integrity_tag))

// A permission file is a few hundred bytes; one far larger is not a permission file, and
// reading it whole would only cost memory before the parse refuses it.
constexpr std::size_t kMaxPermissionFileBytes = 1024 * 1024;

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  try {
    const std::vector<std::uint8_t> bytes = platform::read_file(file, kMaxPermissionFileBytes);
    return std::string(bytes.begin(), bytes.end());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return util::hex_lower(digest);
}

McpPermissionLoadError load_error(std::string_view message, std::optional<std::string> digest) {
  return McpPermissionLoadError{std::string(message), std::move(digest)};
}

void warn_about_gates(const McpPermissionConfig& config) {
  const auto known = [](std::string_view key) {
    return std::find(kMcpPermissionKeys.begin(), kMcpPermissionKeys.end(), key) !=
           kMcpPermissionKeys.end();
  };
  for (const auto& [key, open] : config.permissions) {
    if (!known(key)) {
      permissions_logger()->warn("Unrecognized MCP permission key was ignored: {}",
                                 util::Redacted(key));
    }
  }
  for (std::string_view key : kMcpPermissionKeys) {
    if (!config.permissions.contains(std::string(key))) {
      permissions_logger()->warn(
          "Allowlisted MCP permission gate is missing; defaulting it to denied "
          "permission_gate={} config_path={}",
          key, util::Redacted());
    }
  }
}

// Writes, flushes and closes the staging file. False on any failure.
bool write_staging(const std::filesystem::path& staging, std::string_view text) {
  try {
    platform::UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return false;
    platform::write_all(fd.get(),
                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    platform::flush_fd(fd.get());
    return ::close(fd.release()) == 0;
  } catch (const AppError&) {
    return false;
  }
}

// unlink only: never takes away a folder that happens to stand at the staging name.
void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

McpPermissionConfig default_mcp_permissions() {
  McpPermissionConfig config;
  config.version = 1;
  config.provider_notice_acknowledged = false;
  for (std::string_view key : kMcpPermissionKeys) config.permissions.emplace(key, false);
  config.data_classification = {
      {"demographics", "standard"},
      {"clinical_notes", "sensitive"},
      {"document_content", "sensitive"},
  };
  return config;
}

bool mcp_gate_open(const McpPermissionConfig& config, std::string_view permission_key) {
  // A key outside the list opens nothing, even when a file sets it to true.
  if (std::find(kMcpPermissionKeys.begin(), kMcpPermissionKeys.end(), permission_key) ==
      kMcpPermissionKeys.end()) {
    return false;
  }
  const auto it = config.permissions.find(std::string(permission_key));
  return it != config.permissions.end() && it->second;
}

std::filesystem::path mcp_permissions_path(const std::filesystem::path& data_folder) {
  return data_folder / "config" / "mcp-permissions.json";
}

std::string mcp_permissions_canonical_text(const McpPermissionConfig& config) {
  const auto check = [](std::string_view text) {
    if (!util::is_valid_utf8(text)) throw AppError::crypto(std::string(kIntegrityMacFailed));
  };
  std::string text = "[";
  text += std::to_string(config.version);
  text += ',';
  text += config.provider_notice_acknowledged ? "true" : "false";
  text += ",{";
  bool first = true;
  // std::map orders std::string keys byte by byte (char_traits compares as unsigned).
  for (const auto& [key, open] : config.permissions) {
    check(key);
    if (!first) text += ',';
    first = false;
    json::append_escaped_string(text, key);
    text += open ? ":true" : ":false";
  }
  text += "},{";
  first = true;
  for (const auto& [category, label] : config.data_classification) {
    check(category);
    check(label);
    if (!first) text += ',';
    first = false;
    json::append_escaped_string(text, category);
    text += ':';
    json::append_escaped_string(text, label);
  }
  text += "}]";
  return text;
}

McpPermissionTag mcp_permissions_mac(const McpPermissionConfig& config, const db::Key32& key) {
  const std::string text = mcp_permissions_canonical_text(config);
  try {
    return audit::audit_key_mac(
        key, {std::string_view(kTagDomainLabel.data(), kTagDomainLabel.size()), text});
  } catch (const AppError&) {
    throw AppError::crypto(std::string(kIntegrityMacFailed));
  }
}

McpPermissionLoad load_mcp_permissions(const std::filesystem::path& file, const db::Key32* key,
                                       bool accept_unsigned, bool unsigned_is_tampering) {
  const std::optional<std::string> bytes = read_whole_file(file);
  if (!bytes) return load_error(kMcpReadFailed, std::nullopt);
  const std::string digest = sha256_hex(*bytes);

  json::Value document;
  try {
    document = json::parse(*bytes);
  } catch (const AppError&) {
    return load_error(kMcpParseFailed, digest);
  }
  if (document.type() != json::Type::Object) return load_error(kMcpParseFailed, digest);

  if (document.find("integrityTag") == nullptr) {
    McpPermissionConfig config;
    try {
      config = json::from_value<McpPermissionConfig>(document);
    } catch (const AppError&) {
      return load_error(kMcpParseFailed, digest);
    }
    if (key != nullptr && accept_unsigned) return LoadedMcpPermissions{std::move(config), true};
    if (unsigned_is_tampering) return load_error(kMcpIntegrityFailed, digest);
    return load_error(kMcpLegacyNeedsSigning, std::nullopt);
  }

  SignedMcpPermissionFile signed_file;
  try {
    signed_file = json::from_value<SignedMcpPermissionFile>(document);
  } catch (const AppError&) {
    return load_error(kMcpParseFailed, digest);
  }
  McpPermissionConfig config{signed_file.version, signed_file.provider_notice_acknowledged,
                             std::move(signed_file.permissions),
                             std::move(signed_file.data_classification)};

  if (key == nullptr || signed_file.integrity_tag.size() != McpPermissionTag{}.size()) {
    return load_error(kMcpIntegrityFailed, digest);
  }
  McpPermissionTag expected{};
  try {
    expected = mcp_permissions_mac(config, *key);
  } catch (const AppError&) {
    return load_error(kMcpIntegrityFailed, digest);
  }
  // All 32 bytes are compared whatever the first difference, so timing reveals nothing.
  if (CRYPTO_memcmp(expected.data(), signed_file.integrity_tag.data(), expected.size()) != 0) {
    return load_error(kMcpIntegrityFailed, digest);
  }

  warn_about_gates(config);
  return LoadedMcpPermissions{std::move(config), false};
}

void save_mcp_permissions(const McpPermissionConfig& config, const std::filesystem::path& file,
                          const db::Key32& key) {
  {
    std::error_code error;
    const std::filesystem::path folder = file.parent_path();
    if (!folder.empty()) {
      std::filesystem::create_directories(folder, error);
      if (error) io_failure(kDirectoryFailed);
    }
  }

  // The maps are already in ascending key order; the tag is taken over that order.
  const McpPermissionTag tag = mcp_permissions_mac(config, key);

  std::string text;
  try {
    const SignedMcpPermissionFile signed_file{config.version, config.provider_notice_acknowledged,
                                              config.permissions, config.data_classification,
                                              std::vector<std::uint8_t>(tag.begin(), tag.end())};
    text = json::to_json_text(signed_file, /*pretty=*/true);
  } catch (const std::exception&) {
    io_failure(kSerializationFailed);
  }

  std::filesystem::path staging = file;
  staging += ".tmp";
  if (!write_staging(staging, text)) {
    remove_quietly(staging);
    io_failure(kStagingFailed);
  }
  try {
    platform::rename_replace(staging, file);
  } catch (const AppError&) {
    remove_quietly(staging);
    io_failure(kPublicationFailed);
  }
  // The file is published; a failed folder flush only weakens crash durability.
  try {
    const std::filesystem::path folder = file.parent_path();
    platform::flush_folder(folder.empty() ? std::filesystem::path(".") : folder);
  } catch (const AppError& error) {
    permissions_logger()->warn("mcp permissions folder flush failed: {}", error.text());
  }
}

}  // namespace keldrin::mcp

namespace keldrin::mcp {

KELDRIN_JSON_RECORD(McpPermissionConfig, "McpPermissionConfig",
                    req("version", &McpPermissionConfig::version),
                    req("provider_notice_acknowledged",
                        &McpPermissionConfig::provider_notice_acknowledged),
                    req("permissions", &McpPermissionConfig::permissions),
                    req("data_classification", &McpPermissionConfig::data_classification))

}  // namespace keldrin::mcp
