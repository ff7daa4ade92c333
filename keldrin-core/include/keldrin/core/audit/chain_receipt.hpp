#pragma once
// The high-water marks of the two audit chains, kept outside the database.
//
// Someone who can write the database but does not hold the audit key can still empty a
// chain (rows and anchor deleted), demote it (MACs set NULL, anchor deleted, rows then
// rewritten as legacy rows) or roll it back (newest rows deleted, an older genuine anchor
// written back), and the rows and anchor alone would still verify. So every chained append
// also records the chain's chained-row count and head MAC, MAC'd with the audit key, in a
// receipt sealed to the user in the data folder's `secure/` folder, next to the key files.
// The verification holds the rows and the anchor against it: fewer chained rows than the
// receipt, a head that does not match it, or no anchor at all while the receipt counts rows
// is tampering.
//
// The receipts travel with the database: a backup carries every `secure/*.receipt` file,
// and a restore puts them back beside the restored database, replacing (or removing) the
// receipts of the vault it replaces. A receipt older than the database it comes with is
// fine (the chain merely extends it); one newer than its database reads as a rollback, so a
// backup copies the receipts before it snapshots the database.

#include <filesystem>
#include <optional>
#include <string_view>

namespace keldrin::audit {

enum class AuditChain {
  Main,  // audit_log, audit_chain_anchor
  Mcp,   // mcp_audit_log, mcp_audit_chain_anchor
};

// File names in `secure/`. Fixed: backups and restores carry the files by these names.
inline constexpr std::string_view kAuditChainReceiptName = "audit-chain.receipt";
inline constexpr std::string_view kMcpAuditChainReceiptName = "mcp-audit-chain.receipt";

// <receipt folder>/<the chain's receipt name>.
std::filesystem::path chain_receipt_path(const std::filesystem::path& receipt_folder,
                                         AuditChain chain);

// The receipt folder of a vault database file: <data folder>/secure for
// <data folder>/db/<file>. nullopt for an in-memory database (empty path) and for a file
// that does not sit in a folder named "db": such a copy has no receipts of its own unless the
// caller names their folder.
std::optional<std::filesystem::path> receipt_folder_of_database(
    const std::filesystem::path& database_file);

}  // namespace keldrin::audit
