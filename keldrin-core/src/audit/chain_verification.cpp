#include "keldrin/core/audit/chain_verification.hpp"

#include "keldrin/core/util/record.hpp"

#include "audit/audit_internal.hpp"
#include "audit/chain_receipt_internal.hpp"
#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/audit/mcp_audit.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"

namespace keldrin::audit {
namespace {

// What differs between the two chains. Both row queries select the nine encoded columns
// first, then prev_mac (9) and mac (10).
struct ChainShape {
  AuditChain chain;
  std::string_view anchor_sql;
  std::string_view rows_sql;
  std::string_view genesis_label;
  std::vector<std::uint8_t> (*encode)(const db::Statement& row);
};

std::optional<std::string> optional_text(const db::Statement& row, int column) {
  return row.column<std::optional<std::string>>(column);
}
std::string text(const db::Statement& row, int column) { return row.column<std::string>(column); }

std::vector<std::uint8_t> encode_audit_row(const db::Statement& row) {
  return audit_mac_message(text(row, 0), optional_text(row, 1), optional_text(row, 2), text(row, 3),
                           text(row, 4), optional_text(row, 5), optional_text(row, 6),
                           optional_text(row, 7), text(row, 8));
}

std::vector<std::uint8_t> encode_mcp_row(const db::Statement& row) {
  return mcp_audit_canonical_row(text(row, 0), text(row, 1), optional_text(row, 2), text(row, 3),
                                 optional_text(row, 4), text(row, 5), text(row, 6),
                                 optional_text(row, 7), text(row, 8));
}

const ChainShape kAuditChain{
    AuditChain::Main,
    "SELECT legacy_count, chained_count, last_mac, anchor_mac FROM audit_chain_anchor WHERE id = 1",
    "SELECT id, user_id, username, action, entity_type, entity_id, patient_id, details, "
    "created_at, "
    "prev_mac, mac FROM audit_log ORDER BY rowid",
    kAuditGenesisLabel, &encode_audit_row};

const ChainShape kMcpChain{
    AuditChain::Mcp,
    "SELECT legacy_count, chained_count, last_mac, anchor_mac FROM mcp_audit_chain_anchor WHERE "
    "id = 1",
    "SELECT id, timestamp, client_id, tool_name, parameters, permission_gate, result, "
    "error_message, created_at, prev_mac, mac FROM mcp_audit_log ORDER BY rowid",
    kMcpAuditGenesisLabel, &encode_mcp_row};

struct Anchor {
  std::int64_t legacy_count = 0;
  std::int64_t chained_count = 0;
  std::string last_mac;
  std::string anchor_mac;
};

constexpr int kPrevMacColumn = 9;
constexpr int kMacColumn = 10;

ChainVerification stopped_at(ChainVerification result, std::string id, std::string_view reason) {
  result.intact = false;
  result.broken_at_id = std::move(id);
  result.broken_reason = std::string(reason);
  return result;
}

ChainVerification anchor_failure(ChainVerification result, std::string_view reason) {
  result.intact = false;
  result.broken_reason = std::string(reason);
  return result;
}

using detail::ReceiptRead;

ChainVerification walk(db::Connection& connection, const db::Key32& key, const ChainShape& shape,
                       const ReceiptRead& receipt) {
  std::optional<Anchor> anchor;
  {
    db::Statement statement = connection.prepare(shape.anchor_sql);
    if (statement.step()) {
      anchor = Anchor{statement.column<std::int64_t>(0), statement.column<std::int64_t>(1),
                      statement.column<std::string>(2), statement.column<std::string>(3)};
    }
  }

  ChainVerification result;
  detail::HmacSha256 hmac(key);
  bool started = false;
  std::optional<std::string> last_mac;
  const bool has_receipt = receipt.state == ReceiptRead::State::Valid;
  // The MAC of the chained row the receipt counts up to, once the walk has reached it.
  std::optional<std::string> mac_at_receipt;

  db::Statement rows = connection.prepare(shape.rows_sql);
  while (rows.step()) {
    std::optional<std::string> mac = optional_text(rows, kMacColumn);
    if (!started && !mac) {
      ++result.legacy_rows;
      continue;
    }
    started = true;
    std::string id = text(rows, 0);
    if (!mac) return stopped_at(std::move(result), std::move(id), kReasonMacMissing);

    // The back-link is no secret: a plain comparison, exact and case-sensitive.
    const std::optional<std::string> prev_mac = optional_text(rows, kPrevMacColumn);
    if (prev_mac != last_mac) {
      return stopped_at(std::move(result), std::move(id), kReasonBackLinkBroken);
    }

    const std::vector<std::uint8_t> message = shape.encode(rows);
    const std::string computed =
        detail::chained_row_mac(hmac, shape.genesis_label, prev_mac, message);
    if (!detail::constant_time_equal(computed, *mac)) {
      return stopped_at(std::move(result), std::move(id), kReasonRowAltered);
    }
    ++result.verified_rows;
    if (has_receipt &&
        static_cast<std::int64_t>(result.verified_rows) == receipt.receipt.chained_count) {
      mac_at_receipt = mac;
    }
    last_mac = std::move(mac);
  }

  // A receipt that does not open or carry its MAC was replaced or damaged by someone without
  // the key: nothing it says can be trusted, and the chain cannot be vouched for.
  if (receipt.state == ReceiptRead::State::Invalid)
    return anchor_failure(std::move(result), kReasonAnchorForged);

  if (!anchor) {
    // With a receipt there were chained rows: deleting them along with the anchor, or
    // demoting them to legacy rows, leaves no anchor behind.
    if (result.verified_rows == 0 && !has_receipt) {
      result.intact = true;
      return result;
    }
    return anchor_failure(std::move(result), kReasonAnchorMissing);
  }
  // The anchor MAC is tested first: a forged anchor says nothing trustworthy about counts.
  const std::string expected =
      audit_anchor_mac(key, anchor->legacy_count, anchor->chained_count, anchor->last_mac);
  if (!detail::constant_time_equal(expected, anchor->anchor_mac)) {
    return anchor_failure(std::move(result), kReasonAnchorForged);
  }
  if (anchor->legacy_count < 0 ||
      static_cast<std::uint64_t>(anchor->legacy_count) != result.legacy_rows) {
    return anchor_failure(std::move(result), kReasonLegacyCountMismatch);
  }
  if (anchor->chained_count < 0 ||
      static_cast<std::uint64_t>(anchor->chained_count) != result.verified_rows) {
    return anchor_failure(std::move(result), kReasonChainedCountMismatch);
  }
  if (anchor->chained_count > 0 && (!last_mac || *last_mac != anchor->last_mac)) {
    return anchor_failure(std::move(result), kReasonHeadMismatch);
  }
  // Rows and anchor agree; the receipt tells whether they are the newest the chain reached.
  // A genuine older anchor written back over cut-off rows passes every test above.
  if (has_receipt) {
    if (result.verified_rows < static_cast<std::uint64_t>(receipt.receipt.chained_count)) {
      return anchor_failure(std::move(result), kReasonChainedCountMismatch);
    }
    if (!mac_at_receipt || *mac_at_receipt != receipt.receipt.head_mac) {
      return anchor_failure(std::move(result), kReasonHeadMismatch);
    }
  }
  result.intact = true;
  return result;
}

ChainVerification verify_chain(db::Connection connection, const db::Key32& key,
                               const ChainShape& shape,
                               std::optional<std::filesystem::path> receipt_folder) {
  if (!receipt_folder) receipt_folder = detail::receipt_folder_of_connection(connection);
  // Read before the snapshot is taken: every append the receipt counts committed before
  // its receipt was written, so the snapshot holds it, and a receipt can never be ahead of
  // the rows merely because an append ran during the walk.
  const ReceiptRead receipt = receipt_folder
                                  ? detail::read_chain_receipt(*receipt_folder, key, shape.chain)
                                  : ReceiptRead{};
  // One read transaction: the anchor and every row come from one snapshot, so appends that
  // commit during the walk never show as a count or head mismatch.
  db::Transaction transaction(connection, db::TransactionBehavior::Deferred);
  std::optional<ChainVerification> result;
  std::optional<AppError> failure;
  try {
    result = walk(connection, key, shape, receipt);
  } catch (const AppError& error) {
    failure = error;
  }
  // Ended whatever the walk found. A failed commit leaves the transaction to the rollback
  // of its destructor, and the pool discards a connection that still comes back inside
  // one; neither changes the result.
  try {
    transaction.commit();
  } catch (const AppError& commit_failure) {
    const AppError error = db::map_database_error(commit_failure, "audit::verify_chain");
    detail::audit_logger()->warn("audit chain read transaction did not end cleanly: {}",
                                 error.text());
  }
  if (failure) throw *failure;
  return *result;
}

}  // namespace

ChainVerification verify_audit_chain_rows(db::Connection connection, const db::Key32& key) {
  return db::with_database_site("audit::verify_audit_chain_rows", [&] {
    return verify_chain(std::move(connection), key, kAuditChain, std::nullopt);
  });
}

ChainVerification verify_audit_chain_rows(db::Connection connection, const db::Key32& key,
                                          const std::filesystem::path& receipt_folder) {
  return db::with_database_site("audit::verify_audit_chain_rows", [&] {
    return verify_chain(std::move(connection), key, kAuditChain, receipt_folder);
  });
}

ChainVerification verify_mcp_audit_chain_rows(db::Connection connection, const db::Key32& key) {
  return db::with_database_site("audit::verify_mcp_audit_chain_rows", [&] {
    return verify_chain(std::move(connection), key, kMcpChain, std::nullopt);
  });
}

ChainVerification verify_mcp_audit_chain_rows(db::Connection connection, const db::Key32& key,
                                              const std::filesystem::path& receipt_folder) {
  return db::with_database_site("audit::verify_mcp_audit_chain_rows", [&] {
    return verify_chain(std::move(connection), key, kMcpChain, receipt_folder);
  });
}

bool audit_chain_established(db::Pool& pool) {
  return db::with_database_site("audit::audit_chain_established", [&] {
    db::Connection connection = pool.acquire();
    const auto main = connection.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_chain_anchor");
    const auto mcp =
        connection.query_one<std::int64_t>("SELECT COUNT(*) FROM mcp_audit_chain_anchor");
    return main > 0 || mcp > 0;
  });
}

}  // namespace keldrin::audit

namespace keldrin::audit {

KELDRIN_JSON_RECORD(ChainVerification, "ChainVerification",
                    req("legacyRows", &ChainVerification::legacy_rows),
                    req("verifiedRows", &ChainVerification::verified_rows),
                    req("intact", &ChainVerification::intact),
                    opt_skip("brokenAtId", &ChainVerification::broken_at_id),
                    opt_skip("brokenReason", &ChainVerification::broken_reason))

KELDRIN_JSON_RECORD(AuditChainsReport, "AuditChainsReport", req("main", &AuditChainsReport::main),
                    req("mcp", &AuditChainsReport::mcp))

}  // namespace keldrin::audit
