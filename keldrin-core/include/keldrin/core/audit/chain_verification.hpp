#pragma once
// Verification of the two audit hash chains (`audit_log` and `mcp_audit_log`) against
// their anchors: one pass in rowid order that recomputes every chained row's MAC, follows
// the back-links and counts the rows that predate the chain, then holds the anchor against
// what the pass found.
//
// A damaged chain is a result, never an error: it comes back with `intact` false and one
// of the fixed reasons below. Only database failures throw (DatabaseError). The walk holds
// one row at a time, so memory stays constant however long the trail is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::audit {

// The reasons, worded for the administrator who reads the verification report. Fixed: the
// desktop shows them and the post-restore report stores them.
inline constexpr std::string_view kReasonMacMissing =
    "a chained row has no MAC (blanked or a row was inserted)";
inline constexpr std::string_view kReasonBackLinkBroken =
    "the chain back-link is broken (a row was deleted or reordered)";
inline constexpr std::string_view kReasonRowAltered =
    "a row's contents were altered (MAC mismatch)";
inline constexpr std::string_view kReasonAnchorMissing =
    "the chain anchor is missing but chained rows exist (the anchor was deleted)";
inline constexpr std::string_view kReasonAnchorForged =
    "the chain anchor is forged or corrupt (anchor MAC mismatch)";
inline constexpr std::string_view kReasonLegacyCountMismatch =
    "rows were inserted or removed before the chain start (legacy-count mismatch)";
inline constexpr std::string_view kReasonChainedCountMismatch =
    "chained rows were truncated or removed (chained-count mismatch)";
inline constexpr std::string_view kReasonHeadMismatch = "the chain head does not match the anchor";

// The result of verifying one chain. The counts are the walk's own, never the anchor's.
struct ChainVerification {
  std::uint64_t legacy_rows = 0;
  // Chained rows whose back-link and MAC verified before the walk stopped.
  std::uint64_t verified_rows = 0;
  bool intact = false;
  // The row at which the walk stopped; absent when intact or when the anchor failed.
  std::optional<std::string> broken_at_id;
  std::optional<std::string> broken_reason;

  bool operator==(const ChainVerification&) const = default;
};
KELDRIN_JSON_DECLARE(ChainVerification)

// Both chains, as the verify command answers them.
struct AuditChainsReport {
  ChainVerification main;
  ChainVerification mcp;
};
KELDRIN_JSON_DECLARE(AuditChainsReport)

// Walks `audit_log` and `audit_chain_anchor` inside one read transaction on `connection`
// (a pooled connection the caller acquired; it goes back to its pool when the call ends).
// Rows appended by other connections during the walk are invisible to it.
//
// Then holds rows and anchor against the chain's receipt (chain_receipt.hpp), found in the
// `secure/` folder of the vault the database file belongs to, or in `receipt_folder` when
// given (a copy whose receipts lie elsewhere). Without a receipt file only rows and anchor
// count. With one, fewer verified rows than it counts gives kReasonChainedCountMismatch, a row
// at its count with another MAC kReasonHeadMismatch, no anchor kReasonAnchorMissing, and a
// receipt that does not open or carry its MAC kReasonAnchorForged. A receipt file that
// exists but cannot be read throws IoError.
ChainVerification verify_audit_chain_rows(db::Connection connection, const db::Key32& key);
ChainVerification verify_audit_chain_rows(db::Connection connection, const db::Key32& key,
                                          const std::filesystem::path& receipt_folder);

// The same over `mcp_audit_log` and `mcp_audit_chain_anchor`, with the MCP row encoding and
// genesis label, under the same key, and the MCP chain's receipt.
ChainVerification verify_mcp_audit_chain_rows(db::Connection connection, const db::Key32& key);
ChainVerification verify_mcp_audit_chain_rows(db::Connection connection, const db::Key32& key,
                                              const std::filesystem::path& receipt_folder);

// True when either anchor table holds a row: a chain exists, so a missing key file must be
// treated as an error rather than "nothing to verify".
bool audit_chain_established(db::Pool& pool);

}  // namespace keldrin::audit
