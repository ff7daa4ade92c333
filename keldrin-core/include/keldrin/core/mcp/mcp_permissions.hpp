#pragma once
// The MCP permissions file, config/mcp-permissions.json in the data folder: the gates of
// the MCP server's tools, the acknowledgement of the AI-provider data notice and the data
// classification map, signed with an integrity tag under the vault's audit key.
//
// Both programs use this one definition. The loader fails closed: any failure leaves the
// caller without a record, and callers then use default_mcp_permissions(), whose gates are
// all shut. The tag covers the record's content, not the file's bytes: re-indenting or
// reordering the file keeps it valid, changing any value breaks it.
//
// No function keeps state or takes a lock; a caller that reads, changes and re-writes the
// file serialises its own updates. Readers see the old file or the new one, never a mix.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::mcp {

// The gates the MCP server asks for, one per tool permission. A key outside this list may
// stand in the file; it opens nothing, because no gate is ever asked for it.
inline constexpr std::array<std::string_view, 21> kMcpPermissionKeys = {
    "patients:read",    "patients:create",  "patients:update",  "patients:delete",
    "documents:read",   "documents:import", "documents:delete", "documents:open",
    "documents:update", "documents:export", "audit:read",       "tags:read",
    "tags:write",       "taxonomy:read",    "taxonomy:write",   "backup:read",
    "backup:create",    "documents:edit",   "scenarios:read",   "scenarios:write",
    "app_audit:read",
};

// The loader's messages. Callers branch on whether a digest came with the failure, not on
// these texts, but the desktop shows them as they stand.
inline constexpr std::string_view kMcpReadFailed = "MCP permission config read failed";
inline constexpr std::string_view kMcpParseFailed = "MCP permission config parse failed";
inline constexpr std::string_view kMcpIntegrityFailed =
    "MCP permission config integrity verification failed";
inline constexpr std::string_view kMcpLegacyNeedsSigning =
    "Legacy MCP policy requires GUI upgrade signing";

// The record of the file. JSON keys are snake_case, unlike the rest of the system.
struct McpPermissionConfig {
  std::uint32_t version = 1;
  bool provider_notice_acknowledged = false;
  std::map<std::string, bool> permissions;
  std::map<std::string, std::string> data_classification;

  bool operator==(const McpPermissionConfig&) const = default;
};
KELDRIN_JSON_DECLARE(McpPermissionConfig)

using McpPermissionTag = std::array<std::uint8_t, 32>;

// Version 1, notice not acknowledged, all 21 gates present and shut, demographics
// "standard", clinical notes and document content "sensitive".
McpPermissionConfig default_mcp_permissions();

// A gate is open only when its key is one of the 21 and is present with the value true.
bool mcp_gate_open(const McpPermissionConfig& config, std::string_view permission_key);

// config/mcp-permissions.json under the data folder.
std::filesystem::path mcp_permissions_path(const std::filesystem::path& data_folder);

// The text the tag covers (after the domain label): the compact JSON array
// [version,acknowledged,{permissions},{data_classification}], maps in byte order of their
// keys, no white space. CryptoError "MCP permission integrity verification failed" when a
// key or value is not valid UTF-8.
std::string mcp_permissions_canonical_text(const McpPermissionConfig& config);

// HMAC-SHA256 under the audit key of the 32-byte domain label followed by the canonical
// text. Throws CryptoError "MCP permission integrity verification failed".
McpPermissionTag mcp_permissions_mac(const McpPermissionConfig& config, const db::Key32& key);

struct McpPermissionLoadError {
  std::string message;  // one of the four loader messages above
  // SHA-256 of the file's raw bytes, 64 lowercase hex characters, whenever the file could
  // be read: lets a caller record one audit entry per distinct file content.
  std::optional<std::string> digest;

  bool operator==(const McpPermissionLoadError&) const = default;
};

struct LoadedMcpPermissions {
  McpPermissionConfig config;
  // The file carried no tag and was let through to be signed.
  bool was_unsigned = false;
};

using McpPermissionLoad = std::variant<LoadedMcpPermissions, McpPermissionLoadError>;

// Reads and verifies the file. An unsigned file is let through only with a key and
// `accept_unsigned`; otherwise it is reported as tampering (with its digest) when
// `unsigned_is_tampering`, else as a legacy file that needs signing. The desktop passes
// unsigned_is_tampering true; the MCP server passes both flags false. A verified file with
// keys outside the list, or without some of the 21 gates, loads with a warning each.
McpPermissionLoad load_mcp_permissions(const std::filesystem::path& file, const db::Key32* key,
                                       bool accept_unsigned, bool unsigned_is_tampering);

// Writes the signed file: two-space pretty JSON (version, provider_notice_acknowledged,
// permissions, data_classification, integrityTag as 32 numbers), staged in "<name>.tmp"
// beside it, flushed, then renamed over it. Throws the CryptoError of the tag, or IoError
// "MCP permission config directory creation failed: <redacted>" (likewise "… serialization
// failed", "… staging write failed", "… publication failed"). A failed write leaves the
// previous file as it was and no staging file behind.
void save_mcp_permissions(const McpPermissionConfig& config, const std::filesystem::path& file,
                          const db::Key32& key);

// ---- The signing receipt in the settings file ----
// The desktop signs an unsigned (legacy) permissions file once: it lets the file through
// only while the settings file holds no `mcpPolicySignedAt`, re-writes it signed, then
// records the time here. From then on an unsigned file is reported as tampering.

// The receipt, or nullopt when the settings file has none (or there is no settings file).
// Throws IoError "MCP policy signing receipt could not be read" when the file cannot be
// read or is not a JSON object: the caller must then refuse the unsigned file.
std::optional<std::string> mcp_policy_signed_at(const std::filesystem::path& data_folder);

// Stores `signed_at` (ISO-8601 UTC with milliseconds and Z, made by the caller) as
// `mcpPolicySignedAt`, keeping every other key of the settings file as it stands, under
// the settings lock. Throws IoError "MCP policy signing receipt could not be saved" when the
// settings file cannot be read or is not a JSON object, or the error of the write.
void record_mcp_policy_signing(const std::filesystem::path& data_folder,
                               std::string_view signed_at);

}  // namespace keldrin::mcp
