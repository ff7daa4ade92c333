#include "keldrin/core/audit/chain_verification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/audit/mcp_audit.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::audit {
namespace {

using audittest::stored_rows;

// A trail of `legacy` unchained rows followed by `chained` chained rows, ids r0, r1, … in
// rowid order.
void build_trail(audittest::Vault& vault, int legacy, int chained) {
  for (int i = 0; i < legacy; ++i) {
    vault.exec("INSERT INTO audit_log (id, action, entity_type) VALUES ('r" + std::to_string(i) +
               "', 'login', 'user')");
  }
  // The appender makes random ids (renaming them would break the MACs): tests look chained
  // rows up by position.
  for (int i = 0; i < chained; ++i) {
    NewAuditEntry e;
    e.action = "update";
    e.entity_type = "patient";
    e.entity_id = "p" + std::to_string(i);
    e.details = "fields=3";
    append_chained_entry(vault.pool(), vault.audit_key(), e);
  }
}

struct Expect {
  bool intact;
  std::uint64_t legacy;
  std::uint64_t verified;
  std::optional<std::size_t> broken_at;  // position in rowid order, before tampering
  std::optional<std::string_view> reason;
};

struct TamperCase {
  const char* name;
  int legacy;
  int chained;
  // SQL run on the finished trail; "{id}" is replaced by the id at `target`.
  std::string tamper;
  std::size_t target;
  Expect expect;
};

std::string with_id(std::string sql, const std::string& id) {
  const auto at = sql.find("{id}");
  if (at != std::string::npos) sql.replace(at, 4, id);
  return sql;
}

TEST(AuditVerify, EachKindOfDamageGivesItsFixedReason) {
  const std::vector<TamperCase> cases = {
      {"empty trail", 0, 0, "", 0, {true, 0, 0, std::nullopt, std::nullopt}},
      {"legacy rows only", 3, 0, "", 0, {true, 3, 0, std::nullopt, std::nullopt}},
      {"untouched chain", 2, 5, "", 0, {true, 2, 5, std::nullopt, std::nullopt}},
      {"details of a chained row edited",
       2,
       5,
       "UPDATE audit_log SET details = 'fields=4' WHERE id = '{id}'",
       4,
       {false, 2, 2, 4, kReasonRowAltered}},
      {"mac written in capitals",
       2,
       5,
       "UPDATE audit_log SET mac = upper(mac) WHERE id = '{id}'",
       3,
       {false, 2, 1, 3, kReasonRowAltered}},
      {"prev_mac edited",
       2,
       5,
       "UPDATE audit_log SET prev_mac = upper(prev_mac) WHERE id = '{id}'",
       4,
       {false, 2, 2, 4, kReasonBackLinkBroken}},
      {"chained row deleted in the middle",
       2,
       5,
       "DELETE FROM audit_log WHERE id = '{id}'",
       4,
       {false, 2, 2, 5, kReasonBackLinkBroken}},
      {"mac blanked",
       2,
       5,
       "UPDATE audit_log SET mac = NULL WHERE id = '{id}'",
       5,
       {false, 2, 3, 5, kReasonMacMissing}},
      {"first chained row given a prev_mac",
       1,
       3,
       "UPDATE audit_log SET prev_mac = mac WHERE id = '{id}'",
       1,
       {false, 1, 0, 1, kReasonBackLinkBroken}},
      {"newest rows truncated",
       2,
       5,
       "DELETE FROM audit_log WHERE rowid IN (SELECT rowid FROM audit_log ORDER BY rowid DESC "
       "LIMIT 2)",
       0,
       {false, 2, 3, std::nullopt, kReasonChainedCountMismatch}},
      {"anchor deleted",
       2,
       5,
       "DELETE FROM audit_chain_anchor",
       0,
       {false, 2, 5, std::nullopt, kReasonAnchorMissing}},
      {"anchor count edited",
       2,
       5,
       "UPDATE audit_chain_anchor SET chained_count = 4",
       0,
       {false, 2, 5, std::nullopt, kReasonAnchorForged}},
      {"anchor head edited",
       2,
       5,
       "UPDATE audit_chain_anchor SET last_mac = upper(last_mac)",
       0,
       {false, 2, 5, std::nullopt, kReasonAnchorForged}},
      {"legacy row removed",
       2,
       5,
       "DELETE FROM audit_log WHERE id = 'r0'",
       0,
       {false, 1, 5, std::nullopt, kReasonLegacyCountMismatch}},
      {"legacy row inserted before the chain",
       2,
       5,
       "INSERT INTO audit_log (rowid, id, action, entity_type) VALUES (-1, 'x', 'read', 'system')",
       0,
       {false, 3, 5, std::nullopt, kReasonLegacyCountMismatch}},
      {"unchained row appended after the chain",
       0,
       3,
       "INSERT INTO audit_log (id, action, entity_type) VALUES ('late', 'read', 'system')",
       0,
       {false, 0, 3, 3, kReasonMacMissing}},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    audittest::Vault vault;
    build_trail(vault, c.legacy, c.chained);
    const auto before = stored_rows(vault.pool());
    if (!c.tamper.empty()) {
      vault.exec(with_id(c.tamper, c.target < before.size() ? before[c.target].id : ""));
    }
    // The new row of the last case lands after the chain: its position is the old length.
    std::optional<std::string> expected_id;
    if (c.expect.broken_at) {
      const auto after = stored_rows(vault.pool());
      const auto& source = *c.expect.broken_at < before.size() ? before : after;
      expected_id = source.at(*c.expect.broken_at).id;
    }

    const ChainVerification result =
        verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
    EXPECT_EQ(result.intact, c.expect.intact);
    EXPECT_EQ(result.legacy_rows, c.expect.legacy);
    EXPECT_EQ(result.verified_rows, c.expect.verified);
    EXPECT_EQ(result.broken_at_id, expected_id);
    EXPECT_EQ(result.broken_reason, c.expect.reason
                                        ? std::optional<std::string>(std::string(*c.expect.reason))
                                        : std::nullopt);
  }
}

TEST(AuditVerify, AnchorWithoutChainedRowsVerifiesAndAnotherKeyFails) {
  // An anchor that counts no chained rows verifies without comparing its last MAC.
  audittest::Vault vault;
  build_trail(vault, 2, 0);
  const std::string anchor_mac = audit_anchor_mac(vault.audit_key(), 2, 0, "unused");
  vault.exec("INSERT INTO audit_chain_anchor VALUES (1, 2, 0, 'unused', '" + anchor_mac + "')");
  ChainVerification result = verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_TRUE(result.intact);
  EXPECT_EQ(result.legacy_rows, 2u);

  // Under another key the first chained row already fails.
  audittest::Vault chained;
  build_trail(chained, 0, 2);
  result = verify_audit_chain_rows(chained.pool().acquire(), audittest::random_key());
  EXPECT_FALSE(result.intact);
  EXPECT_EQ(result.broken_reason, std::string(kReasonRowAltered));
  EXPECT_EQ(result.verified_rows, 0u);
}

TEST(AuditVerify, GenuineAnchorWhoseHeadIsAnOlderRowIsNotIntact) {
  // Counts right and MAC'd with the key, but its head names an older row than the newest:
  // only the comparison of the walk's last MAC with the anchor's catches it.
  audittest::Vault vault;
  build_trail(vault, 1, 4);
  const auto rows = stored_rows(vault.pool());
  for (std::size_t older : {1u, 3u}) {
    SCOPED_TRACE(older);
    const std::string head = rows.at(older).mac.value();
    vault.exec("UPDATE audit_chain_anchor SET last_mac = '" + head + "', anchor_mac = '" +
               audit_anchor_mac(vault.audit_key(), 1, 4, head) + "'");
    const ChainVerification result =
        verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
    EXPECT_FALSE(result.intact);
    EXPECT_EQ(result.legacy_rows, 1u);
    EXPECT_EQ(result.verified_rows, 4u);
    EXPECT_EQ(result.broken_at_id, std::nullopt);
    EXPECT_EQ(result.broken_reason, std::string(kReasonHeadMismatch));
  }
}

TEST(AuditVerify, ResultJsonLeavesOutAbsentFields) {
  ChainVerification intact{4, 10, true, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_json_text(intact), R"({"legacyRows":4,"verifiedRows":10,"intact":true})");
  ChainVerification broken{0, 2, false, std::string("r2"), std::string(kReasonRowAltered)};
  AuditChainsReport report{intact, broken};
  EXPECT_EQ(json::to_json_text(report),
            R"({"main":{"legacyRows":4,"verifiedRows":10,"intact":true},)"
            R"("mcp":{"legacyRows":0,"verifiedRows":2,"intact":false,"brokenAtId":"r2",)"
            R"js("brokenReason":"a row's contents were altered (MAC mismatch)"}})js");
}

// Writes MCP rows as the MCP server does: each chained under the newest row's MAC, the
// anchor kept in step.
void append_mcp_rows(audittest::Vault& vault, const db::Key32& key, int count,
                     std::string_view genesis_override = {}) {
  db::Connection connection = vault.pool().acquire();
  std::optional<std::string> prev;
  std::int64_t chained = 0;
  for (int i = 0; i < count; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string ts = "2026-02-01T10:00:0" + std::to_string(i) + ".000Z";
    const std::optional<std::string> client =
        i % 2 ? std::optional<std::string>("u1") : std::nullopt;
    const auto row = mcp_audit_canonical_row(id, ts, client, "list_patients", std::nullopt,
                                             "patients:read", "success", std::nullopt, ts);
    std::string mac = mcp_audit_hmac(key, prev, row);
    if (!prev && !genesis_override.empty()) mac = audit_row_mac(key, prev, row);
    connection.execute(
        "INSERT INTO mcp_audit_log (id, timestamp, client_id, tool_name, parameters, "
        "permission_gate, result, error_message, created_at, prev_mac, mac) VALUES "
        "(?, ?, ?, 'list_patients', NULL, 'patients:read', 'success', NULL, ?, ?, ?)",
        id, ts, client, ts, prev, mac);
    prev = mac;
    ++chained;
  }
  connection.execute(
      "INSERT INTO mcp_audit_chain_anchor VALUES (1, 0, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "chained_count = excluded.chained_count, last_mac = excluded.last_mac, "
      "anchor_mac = excluded.anchor_mac",
      chained, *prev, audit_anchor_mac(key, 0, chained, *prev));
}

TEST(AuditVerify, McpChainVerifiesWithItsOwnEncodingAndLabel) {
  audittest::Vault vault;
  append_mcp_rows(vault, vault.audit_key(), 4);
  ChainVerification result = verify_mcp_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_TRUE(result.intact) << result.broken_reason.value_or("");
  EXPECT_EQ(result.verified_rows, 4u);
  // The main chain is untouched and empty.
  EXPECT_TRUE(verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key()).intact);

  vault.exec("UPDATE mcp_audit_log SET result = 'error' WHERE id = 'm2'");
  result = verify_mcp_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_FALSE(result.intact);
  EXPECT_EQ(result.broken_at_id, "m2");
  EXPECT_EQ(result.broken_reason, std::string(kReasonRowAltered));
  EXPECT_EQ(result.verified_rows, 2u);

  // A first row MAC'd under the main chain's label does not verify in the MCP chain.
  audittest::Vault foreign;
  append_mcp_rows(foreign, foreign.audit_key(), 2, kAuditGenesisLabel);
  result = verify_mcp_audit_chain_rows(foreign.pool().acquire(), foreign.audit_key());
  EXPECT_FALSE(result.intact);
  EXPECT_EQ(result.broken_at_id, "m0");
}

TEST(AuditVerify, ChainIsEstablishedOnceEitherAnchorExists) {
  audittest::Vault vault;
  EXPECT_FALSE(audit_chain_established(vault.pool()));
  build_trail(vault, 3, 0);
  EXPECT_FALSE(audit_chain_established(vault.pool()));
  build_trail(vault, 0, 1);
  EXPECT_TRUE(audit_chain_established(vault.pool()));

  audittest::Vault mcp_only;
  append_mcp_rows(mcp_only, mcp_only.audit_key(), 1);
  EXPECT_TRUE(audit_chain_established(mcp_only.pool()));
}

TEST(AuditVerify, WalkGivesTheConnectionBackOutsideAnyTransaction) {
  audittest::Vault vault;
  build_trail(vault, 1, 3);
  // After each walk every connection is idle and outside any transaction, so appends that
  // follow can take the write lock.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key()).intact);
  }
  EXPECT_EQ(vault.pool().idle_count(), vault.pool().size());
  db::Connection connection = vault.pool().acquire();
  EXPECT_FALSE(connection.in_transaction());
  append_chained_entry(vault.pool(), vault.audit_key(),
                       NewAuditEntry{"read", "system", {}, {}, {}, {}, {}});
  EXPECT_TRUE(verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key()).intact);
}

}  // namespace
}  // namespace keldrin::audit
