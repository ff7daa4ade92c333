#include "keldrin/core/audit/chain_receipt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "audit/chain_receipt_internal.hpp"
#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/audit/mcp_audit.hpp"
#include "keldrin/core/db/open_database.hpp"

namespace keldrin::audit {
namespace {

namespace fs = std::filesystem;

// What differs between the two chains for these tests.
struct Chain {
  const char* name;
  AuditChain chain;
  std::string log;
  std::string anchor;
  // A column that the row encoding covers, for rewriting a row.
  std::string covered_column;
  std::function<void(db::Pool&, const db::Key32&, int)> append;
  std::function<ChainVerification(db::Connection, const db::Key32&)> verify;
  std::function<ChainVerification(db::Connection, const db::Key32&, const fs::path&)> verify_with;
};

std::vector<Chain> chains() {
  return {
      {"main", AuditChain::Main, "audit_log", "audit_chain_anchor", "details",
       [](db::Pool& pool, const db::Key32& key, int i) {
         NewAuditEntry e;
         e.action = "update";
         e.entity_type = "patient";
         e.entity_id = "p" + std::to_string(i);
         e.details = "fields=3";
         append_chained_entry(pool, key, e);
       },
       [](db::Connection c, const db::Key32& k) {
         return verify_audit_chain_rows(std::move(c), k);
       },
       [](db::Connection c, const db::Key32& k, const fs::path& f) {
         return verify_audit_chain_rows(std::move(c), k, f);
       }},
      {"mcp", AuditChain::Mcp, "mcp_audit_log", "mcp_audit_chain_anchor", "parameters",
       [](db::Pool& pool, const db::Key32& key, int i) {
         NewMcpAuditRow row;
         row.timestamp = "2026-02-01T10:00:00.00" + std::to_string(i % 10) + "Z";
         row.tool_name = "list_patients";
         row.parameters = "{\"page\":" + std::to_string(i) + "}";
         row.permission_gate = "patients:read";
         row.result = "success";
         append_mcp_audit_row(pool, key, row);
       },
       [](db::Connection c, const db::Key32& k) {
         return verify_mcp_audit_chain_rows(std::move(c), k);
       },
       [](db::Connection c, const db::Key32& k, const fs::path& f) {
         return verify_mcp_audit_chain_rows(std::move(c), k, f);
       }},
  };
}

void add_legacy_rows(audittest::Vault& vault, const Chain& chain, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "'legacy" + std::to_string(i) + "'";
    if (chain.chain == AuditChain::Main) {
      vault.exec("INSERT INTO audit_log (id, action, entity_type) VALUES (" + id +
                 ", 'login', 'user')");
    } else {
      vault.exec(
          "INSERT INTO mcp_audit_log (id, timestamp, tool_name, permission_gate, result, "
          "created_at) "
          "VALUES (" +
          id + ", 't', 'list_patients', 'patients:read', 'success', 't')");
    }
  }
}

void append(audittest::Vault& vault, const Chain& chain, int count, int first = 0) {
  for (int i = first; i < first + count; ++i) chain.append(vault.pool(), vault.audit_key(), i);
}

ChainVerification verify(audittest::Vault& vault, const Chain& chain) {
  return chain.verify(vault.pool().acquire(), vault.audit_key());
}

fs::path receipt_of(const audittest::Vault& vault, const Chain& chain) {
  return chain_receipt_path(vault.data_folder() / "secure", chain.chain);
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The anchor row as SQL that writes it back.
std::string anchor_restore_sql(audittest::Vault& vault, const Chain& chain) {
  const auto anchor = audittest::stored_anchor(vault.pool(), chain.anchor);
  if (!anchor) throw std::runtime_error("no anchor");
  return "INSERT OR REPLACE INTO " + chain.anchor + " VALUES (1, " +
         std::to_string(anchor->legacy_count) + ", " + std::to_string(anchor->chained_count) +
         ", '" + anchor->last_mac + "', '" + anchor->anchor_mac + "')";
}

struct Attack {
  const char* name;
  // Run against a trail of 2 legacy and 5 chained rows; answers nothing.
  std::function<void(audittest::Vault&, const Chain&, const std::string& anchor_after_three)> run;
  std::uint64_t legacy;
  std::uint64_t verified;
  std::string_view reason;
};

TEST(AuditChainReceipt, EmptyingDemotingAndRollingBackAreCaughtOnBothChains) {
  const std::vector<Attack> attacks = {
      {"emptied: every row and the anchor deleted",
       [](audittest::Vault& v, const Chain& c, const std::string&) {
         v.exec("DELETE FROM " + c.log + "; DELETE FROM " + c.anchor);
       },
       0, 0, kReasonAnchorMissing},
      {"demoted: MACs blanked, anchor deleted, a row rewritten",
       [](audittest::Vault& v, const Chain& c, const std::string&) {
         v.exec("UPDATE " + c.log + " SET mac = NULL, prev_mac = NULL; DELETE FROM " + c.anchor +
                "; UPDATE " + c.log + " SET " + c.covered_column +
                " = 'rewritten' WHERE rowid = (SELECT MAX(rowid) FROM " + c.log + ")");
       },
       7, 0, kReasonAnchorMissing},
      {"rolled back: newest two rows deleted, the older anchor written back",
       [](audittest::Vault& v, const Chain& c, const std::string& anchor_after_three) {
         v.exec("DELETE FROM " + c.log + " WHERE rowid IN (SELECT rowid FROM " + c.log +
                " ORDER BY rowid DESC LIMIT 2); " + anchor_after_three);
       },
       2, 3, kReasonChainedCountMismatch},
  };
  for (const Chain& chain : chains()) {
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(std::string(chain.name) + ": " + attack.name);
      audittest::Vault vault;
      add_legacy_rows(vault, chain, 2);
      append(vault, chain, 3);
      const std::string anchor_after_three = anchor_restore_sql(vault, chain);
      append(vault, chain, 2, 3);
      ASSERT_TRUE(verify(vault, chain).intact);

      attack.run(vault, chain, anchor_after_three);

      // Rows and anchor alone no longer show the damage: without its receipt the chain passes.
      const fs::path no_receipts = vault.data_folder() / "no-receipts";
      fs::create_directory(no_receipts);
      EXPECT_TRUE(chain.verify_with(vault.pool().acquire(), vault.audit_key(), no_receipts).intact);

      const ChainVerification result = verify(vault, chain);
      EXPECT_FALSE(result.intact);
      EXPECT_EQ(result.legacy_rows, attack.legacy);
      EXPECT_EQ(result.verified_rows, attack.verified);
      EXPECT_EQ(result.broken_at_id, std::nullopt);
      EXPECT_EQ(result.broken_reason, std::string(attack.reason));
    }
  }
}

TEST(AuditChainReceipt, AppendsAfterTamperingDoNotLaunderIt) {
  for (const Chain& chain : chains()) {
    SCOPED_TRACE(chain.name);
    audittest::Vault vault;
    append(vault, chain, 3);
    const std::string anchor_after_three = anchor_restore_sql(vault, chain);
    append(vault, chain, 2, 3);
    vault.exec("DELETE FROM " + chain.log + " WHERE rowid IN (SELECT rowid FROM " + chain.log +
               " ORDER BY rowid DESC LIMIT 2); " + anchor_after_three);

    // Appends go on and the rows regain their old count and beyond; the receipt stays at the
    // chain it recorded, so the cut remains visible.
    for (int more = 1; more <= 3; ++more) {
      append(vault, chain, 1, 10 + more);
      const ChainVerification result = verify(vault, chain);
      EXPECT_FALSE(result.intact) << more;
      EXPECT_EQ(result.verified_rows, 3u + more);
      EXPECT_EQ(result.broken_reason,
                std::string(more < 2 ? kReasonChainedCountMismatch : kReasonHeadMismatch))
          << more;
    }

    // The same for a demoted chain: the next append starts a new anchor, the receipt stays.
    audittest::Vault demoted;
    append(demoted, chain, 4);
    demoted.exec("UPDATE " + chain.log + " SET mac = NULL, prev_mac = NULL; DELETE FROM " +
                 chain.anchor);
    append(demoted, chain, 5, 4);
    const ChainVerification result = verify(demoted, chain);
    EXPECT_FALSE(result.intact);
    EXPECT_EQ(result.legacy_rows, 4u);
    EXPECT_EQ(result.verified_rows, 5u);
    EXPECT_EQ(result.broken_reason, std::string(kReasonHeadMismatch));
  }
}

TEST(AuditChainReceipt, AReceiptLeftBehindIsCaughtUpByTheNextAppend) {
  // A crash between a commit and its receipt leaves the receipt behind the chain: that
  // verifies, and the next append brings the receipt up to the chain again.
  for (const Chain& chain : chains()) {
    SCOPED_TRACE(chain.name);
    audittest::Vault vault;
    add_legacy_rows(vault, chain, 1);
    append(vault, chain, 2);
    const std::string behind = bytes_of(receipt_of(vault, chain));
    append(vault, chain, 3, 2);
    write_bytes(receipt_of(vault, chain), behind);
    ChainVerification result = verify(vault, chain);
    EXPECT_TRUE(result.intact) << result.broken_reason.value_or("");
    EXPECT_EQ(result.verified_rows, 5u);

    const std::string anchor_of_five = anchor_restore_sql(vault, chain);
    append(vault, chain, 1, 5);
    EXPECT_NE(bytes_of(receipt_of(vault, chain)), behind);
    // Caught up: cutting the newest row and writing its anchor back now shows.
    vault.exec("DELETE FROM " + chain.log + " WHERE rowid = (SELECT MAX(rowid) FROM " + chain.log +
               "); " + anchor_of_five);
    result = verify(vault, chain);
    EXPECT_FALSE(result.intact);
    EXPECT_EQ(result.broken_reason, std::string(kReasonChainedCountMismatch));
  }
}

TEST(AuditChainReceipt, ReceiptsAreSealedPerChainAndAForgedOneIsTampering) {
  audittest::Vault vault;
  const std::vector<Chain> both = chains();
  for (const Chain& chain : both) append(vault, chain, 2);
  const fs::path main_receipt = receipt_of(vault, both[0]);
  const fs::path mcp_receipt = receipt_of(vault, both[1]);
  ASSERT_TRUE(fs::exists(main_receipt));
  ASSERT_TRUE(fs::exists(mcp_receipt));
  EXPECT_EQ(main_receipt.filename(), "audit-chain.receipt");
  EXPECT_EQ(mcp_receipt.filename(), "mcp-audit-chain.receipt");
  EXPECT_EQ(fs::status(main_receipt).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Sealed: neither the count nor the head MAC appears in the file.
  const auto head = audittest::stored_anchor(vault.pool())->last_mac;
  EXPECT_EQ(bytes_of(main_receipt).find(head), std::string::npos);

  const std::string main_bytes = bytes_of(main_receipt);
  const std::string mcp_bytes = bytes_of(mcp_receipt);
  struct Forgery {
    const char* name;
    std::string main_receipt;
  };
  std::string flipped = main_bytes;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<Forgery> forgeries = {
      {"the other chain's receipt", mcp_bytes},
      {"one bit changed", flipped},
      {"empty", ""},
      {"plain text", "1\n2\n" + head + "\n" + head + "\n"},
  };
  std::uint64_t rows = 2;
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    write_bytes(main_receipt, f.main_receipt);
    const ChainVerification result = verify(vault, both[0]);
    EXPECT_FALSE(result.intact);
    EXPECT_EQ(result.verified_rows, rows++);
    EXPECT_EQ(result.broken_reason, std::string(kReasonAnchorForged));
    // The append goes on but leaves the suspicious receipt as it found it.
    append(vault, both[0], 1, 9);
    EXPECT_EQ(bytes_of(main_receipt), f.main_receipt);
  }
  // The MCP chain's own receipt still vouches for it.
  EXPECT_TRUE(verify(vault, both[1]).intact);
}

TEST(AuditChainReceipt, ACopyOfDatabaseAndReceiptsStillVerifies) {
  for (const Chain& chain : chains()) {
    SCOPED_TRACE(chain.name);
    audittest::Vault vault;
    add_legacy_rows(vault, chain, 1);
    append(vault, chain, 4);
    const std::string receipt_after_four = bytes_of(receipt_of(vault, chain));
    append(vault, chain, 1, 4);
    const db::Key32 db_key = db::load_db_key(vault.data_folder()).value();
    vault.exec("PRAGMA wal_checkpoint(TRUNCATE)");

    // A restored vault: database and receipts back together in another data folder.
    const fs::path restored = vault.data_folder().parent_path() / "restored";
    fs::create_directories(restored / "db");
    fs::create_directories(restored / "secure");
    fs::copy_file(vault.data_folder() / "db" / "keldrin.db", restored / "db" / "keldrin.db");
    fs::copy_file(receipt_of(vault, chain), chain_receipt_path(restored / "secure", chain.chain));
    db::OpenDatabaseOptions options;
    options.file = restored / "db" / "keldrin.db";
    options.key = db_key;
    auto pool = db::open_database(options);
    ChainVerification result = chain.verify(pool->acquire(), vault.audit_key());
    EXPECT_TRUE(result.intact) << result.broken_reason.value_or("");
    EXPECT_EQ(result.verified_rows, 5u);

    // The copy appends and keeps its own receipt up to date.
    chain.append(*pool, vault.audit_key(), 7);
    EXPECT_TRUE(chain.verify(pool->acquire(), vault.audit_key()).intact);
    EXPECT_NE(bytes_of(chain_receipt_path(restored / "secure", chain.chain)),
              bytes_of(receipt_of(vault, chain)));

    // A receipt older than its database is fine; one from the future of its database is a
    // rollback, also when the copy keeps the receipts beside the database.
    const fs::path flat = vault.data_folder().parent_path() / "flat";
    fs::create_directories(flat);
    fs::copy_file(receipt_of(vault, chain), chain_receipt_path(flat, chain.chain));
    result = chain.verify_with(pool->acquire(), vault.audit_key(), flat);
    EXPECT_TRUE(result.intact) << result.broken_reason.value_or("");
    write_bytes(chain_receipt_path(flat, chain.chain), receipt_after_four);
    EXPECT_TRUE(chain.verify_with(pool->acquire(), vault.audit_key(), flat).intact);
    const std::string newest = bytes_of(chain_receipt_path(restored / "secure", chain.chain));
    pool.reset();
    fs::copy_file(vault.data_folder() / "db" / "keldrin.db", flat / "keldrin.db");
    write_bytes(chain_receipt_path(flat, chain.chain), newest);
    options.file = flat / "keldrin.db";
    pool = db::open_database(options);
    result = chain.verify_with(pool->acquire(), vault.audit_key(), flat);
    EXPECT_FALSE(result.intact);
    EXPECT_EQ(result.broken_reason, std::string(kReasonChainedCountMismatch));
    // Without a folder named, a database outside a vault's db/ folder has no receipts.
    EXPECT_TRUE(chain.verify(pool->acquire(), vault.audit_key()).intact);
  }
}

TEST(AuditChainReceipt, ConcurrentAppendsFromTwoProcessesLeaveTheReceiptAtTheHead) {
  constexpr int kPerWriter = 60;
  for (const Chain& chain : chains()) {
    SCOPED_TRACE(chain.name);
    audittest::Vault vault;
    const auto writer = [&](int offset) {
      return [&vault, &chain, offset] {
        auto pool = vault.open();
        // Two threads per process as well: the receipt lock spans threads and processes.
        std::thread other([&] {
          for (int i = 0; i < kPerWriter / 2; ++i)
            chain.append(*pool, vault.audit_key(), offset + i);
        });
        for (int i = kPerWriter / 2; i < kPerWriter; ++i)
          chain.append(*pool, vault.audit_key(), offset + i);
        other.join();
      };
    };
    audittest::ChildProcess first(writer(0));
    audittest::ChildProcess second(writer(1000));
    ASSERT_EQ(first.wait(), "");
    ASSERT_EQ(second.wait(), "");

    const auto read =
        detail::read_chain_receipt(vault.data_folder() / "secure", vault.audit_key(), chain.chain);
    ASSERT_EQ(read.state, detail::ReceiptRead::State::Valid);
    const auto anchor = audittest::stored_anchor(vault.pool(), chain.anchor);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(read.receipt.chained_count, 2 * kPerWriter);
    EXPECT_EQ(read.receipt.head_mac, anchor->last_mac);
    EXPECT_TRUE(verify(vault, chain).intact);
  }
}

TEST(AuditChainReceipt, ReceiptFolderOfADatabaseFile) {
  EXPECT_EQ(receipt_folder_of_database("/data/db/keldrin.db"), fs::path("/data/secure"));
  EXPECT_EQ(receipt_folder_of_database("/backup/keldrin.db"), std::nullopt);
  EXPECT_EQ(receipt_folder_of_database(""), std::nullopt);
  EXPECT_EQ(chain_receipt_path("/data/secure", AuditChain::Mcp),
            fs::path("/data/secure/mcp-audit-chain.receipt"));
}

}  // namespace
}  // namespace keldrin::audit
