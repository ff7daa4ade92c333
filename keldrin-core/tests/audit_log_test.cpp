#include "keldrin/core/audit/audit_log.hpp"

#include <gtest/gtest.h>

#include <map>

#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/audit/audit_key.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::audit {
namespace {

using audittest::require;
using audittest::run_in_child;
using audittest::stored_anchor;
using audittest::stored_rows;

NewAuditEntry entry(std::string action, std::string entity_type,
                    std::optional<std::string> entity_id = std::nullopt,
                    std::optional<std::string> details = std::nullopt) {
  NewAuditEntry e;
  e.action = std::move(action);
  e.entity_type = std::move(entity_type);
  e.entity_id = std::move(entity_id);
  e.details = std::move(details);
  return e;
}

NewAuditEntry integrity_failure(std::optional<std::string> entity_id) {
  return entry("access_denied", "system", std::move(entity_id),
               std::string(kPermissionIntegrityFailureDetails));
}

void insert_legacy_rows(audittest::Vault& vault, int count) {
  for (int i = 0; i < count; ++i) {
    vault.exec("INSERT INTO audit_log (id, action, entity_type) VALUES ('" + util::new_uuid_v4() +
               "', 'login', 'user')");
  }
}

bool is_lower_hex_mac(const std::optional<std::string>& mac) {
  return mac && mac->size() == kMacHexLength &&
         mac->find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AuditLog, AppendsFromTwoProcessesAtOnceStayOneValidChain) {
  audittest::Vault vault;
  insert_legacy_rows(vault, 5);
  constexpr int kPerWriter = 150;

  const auto writer = [&](const std::string& name) {
    return [&vault, name] {
      // As each program does at start: the sealed key file fills the slot.
      const std::optional<db::Key32> key = db::load_audit_key(vault.data_folder());
      require(key.has_value(), "no audit key file");
      require(install_audit_key(*key), "key not installed");
      auto pool = vault.open();
      for (int i = 0; i < kPerWriter; ++i) {
        NewAuditEntry e = entry("read", "patient", "p-" + std::to_string(i), "writer=" + name);
        e.user_id = name;
        log_action(*pool, e);
      }
    };
  };
  audittest::ChildProcess first(writer("a"));
  audittest::ChildProcess second(writer("b"));
  ASSERT_EQ(first.wait(), "");
  ASSERT_EQ(second.wait(), "");

  const ChainVerification result =
      verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_TRUE(result.intact) << result.broken_reason.value_or("");
  EXPECT_EQ(result.legacy_rows, 5u);
  EXPECT_EQ(result.verified_rows, 2u * kPerWriter);

  const auto anchor = stored_anchor(vault.pool());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->legacy_count, 5);
  EXPECT_EQ(anchor->chained_count, 2 * kPerWriter);

  const auto rows = stored_rows(vault.pool());
  std::map<std::string, int> per_writer;
  for (std::size_t i = 5; i < rows.size(); ++i) {
    ++per_writer[rows[i].user_id.value_or("?")];
    EXPECT_TRUE(is_lower_hex_mac(rows[i].mac));
    EXPECT_EQ(rows[i].prev_mac, i == 5 ? std::nullopt : rows[i - 1].mac) << "row " << i;
  }
  EXPECT_EQ(per_writer["a"], kPerWriter);
  EXPECT_EQ(per_writer["b"], kPerWriter);
  EXPECT_EQ(anchor->last_mac, rows.back().mac.value_or(""));
}

TEST(AuditLog, AnchorCountsLegacyRowsAndMovesWithEachAppend) {
  audittest::Vault vault;
  const db::Key32& key = vault.audit_key();

  // Empty table: the first chained row starts from the genesis label.
  append_chained_entry(vault.pool(), key, entry("login", "user"));
  auto rows = stored_rows(vault.pool());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].prev_mac);
  EXPECT_TRUE(util::is_canonical_uuid(rows[0].id));
  EXPECT_TRUE(util::parse_utc_millis(rows[0].created_at)) << rows[0].created_at;
  auto anchor = stored_anchor(vault.pool());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->legacy_count, 0);
  EXPECT_EQ(anchor->chained_count, 1);
  EXPECT_EQ(anchor->last_mac, *rows[0].mac);
  EXPECT_EQ(anchor->anchor_mac, audit_anchor_mac(key, 0, 1, *rows[0].mac));
  EXPECT_EQ(*rows[0].mac,
            audit_row_mac(
                key, std::nullopt,
                audit_mac_message(rows[0].id, std::nullopt, std::nullopt, "login", "user",
                                  std::nullopt, std::nullopt, std::nullopt, rows[0].created_at)));

  // Five unchained rows before the first chained one are counted as legacy.
  audittest::Vault second;
  insert_legacy_rows(second, 5);
  append_chained_entry(second.pool(), key, entry("update", "patient", std::string("p1")));
  append_chained_entry(second.pool(), key, entry("delete", "document", std::string("d1")));
  rows = stored_rows(second.pool());
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_FALSE(rows[5].prev_mac);
  EXPECT_EQ(rows[6].prev_mac, rows[5].mac);
  anchor = stored_anchor(second.pool());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->legacy_count, 5);
  EXPECT_EQ(anchor->chained_count, 2);
  EXPECT_EQ(anchor->last_mac, *rows[6].mac);
  EXPECT_EQ(anchor->anchor_mac, audit_anchor_mac(key, 5, 2, *rows[6].mac));
}

TEST(AuditLog, IntegrityFailureIsRecordedOncePerEntityOnTheChainedPath) {
  struct Case {
    const char* name;
    std::vector<NewAuditEntry> appends;
    std::size_t rows;
  };
  std::string lower(kPermissionIntegrityFailureDetails);
  lower[0] = 'm';
  const std::vector<Case> cases = {
      {"same entity id twice", {integrity_failure("f1"), integrity_failure("f1")}, 1},
      {"two entity ids", {integrity_failure("f1"), integrity_failure("f2")}, 2},
      {"no entity id, then one", {integrity_failure(std::nullopt), integrity_failure("f1")}, 2},
      {"no entity id twice", {integrity_failure(std::nullopt), integrity_failure(std::nullopt)}, 1},
      {"details differ in case",
       {integrity_failure("f1"), entry("access_denied", "system", "f1", lower)},
       2},
      {"any other entry twice", {entry("login", "user", "u1"), entry("login", "user", "u1")}, 2},
  };
  for (const Case& c : cases) {
    audittest::Vault vault;
    for (const NewAuditEntry& e : c.appends)
      append_chained_entry(vault.pool(), vault.audit_key(), e);
    EXPECT_EQ(stored_rows(vault.pool()).size(), c.rows) << c.name;
    const auto anchor = stored_anchor(vault.pool());
    ASSERT_TRUE(anchor) << c.name;
    EXPECT_EQ(anchor->chained_count, static_cast<std::int64_t>(c.rows)) << c.name;
  }

  // The dedicated call uses the key it is given.
  audittest::Vault vault;
  const db::Key32 key = vault.audit_key();
  record_permission_integrity_failure(vault.pool(), &key, "digest-1");
  record_permission_integrity_failure(vault.pool(), &key, "digest-1");
  const auto rows = stored_rows(vault.pool());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].mac);
  EXPECT_EQ(rows[0].entity_id, "digest-1");
}

TEST(AuditLog, WithoutKeyEntriesAreWrittenUnchained) {
  audittest::Vault vault;
  const std::string failure = run_in_child([&] {
    require(installed_audit_key() == nullptr, "the key slot of a fresh process is not empty");
    auto pool = vault.open();
    log_action(*pool, entry("logout", "session", std::string("s1")));
    log_action(*pool, entry("logout", "session", std::string("s1")));
    log_action(*pool, integrity_failure("f1"));
    log_action(*pool, integrity_failure("f1"));
    // The dedicated call has its own once-only insert.
    record_permission_integrity_failure(*pool, nullptr, "f2");
    record_permission_integrity_failure(*pool, nullptr, "f2");
  });
  ASSERT_EQ(failure, "");

  const auto rows = stored_rows(vault.pool());
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    EXPECT_FALSE(row.mac);
    EXPECT_FALSE(row.prev_mac);
    // The column default has the appender's shape.
    EXPECT_TRUE(util::parse_utc_millis(row.created_at)) << row.created_at;
  }
  EXPECT_EQ(rows[4].entity_id, "f2");
  EXPECT_FALSE(stored_anchor(vault.pool()));
  // Unchained rows alone are a trail of legacy rows.
  const ChainVerification result =
      verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_TRUE(result.intact);
  EXPECT_EQ(result.legacy_rows, 5u);
}

TEST(AuditLog, RefusedEntryAddsNothingAndIsLoggedAsAWarning) {
  struct Case {
    const char* action;
    const char* entity_type;
  };
  const std::vector<Case> cases = {{"bogus", "system"}, {"read", "bogus"}};
  for (const bool keyed : {true, false}) {
    for (const Case& c : cases) {
      audittest::Vault vault;
      append_chained_entry(vault.pool(), vault.audit_key(), entry("login", "user"));
      const auto before = stored_anchor(vault.pool());
      const std::string failure = run_in_child([&] {
        auto pool = vault.open();
        if (keyed) require(install_audit_key(vault.audit_key()), "key not installed");
        testing::LogCapture log({"keldrin_core::audit"});
        try {
          log_action(*pool, entry(c.action, c.entity_type));
        } catch (const AppError& error) {
          require(error.kind() == ErrorKind::DatabaseError, "not a DatabaseError");
          require(error.message().find("CHECK constraint failed") != std::string::npos,
                  "unexpected error: " + error.message());
          const auto messages = audittest::messages_of(log);
          const std::string expected = std::string("audit log write failed (action=") + c.action +
                                       ", entity_type=" + c.entity_type + "): " + error.text();
          require(messages.size() == 1 && messages[0] == expected,
                  "warning missing or wrong: " + (messages.empty() ? "" : messages[0]));
          return;
        }
        throw std::runtime_error("the entry was accepted");
      });
      EXPECT_EQ(failure, "") << c.action << "/" << c.entity_type << " keyed=" << keyed;
      EXPECT_EQ(stored_rows(vault.pool()).size(), 1u);
      const auto after = stored_anchor(vault.pool());
      ASSERT_TRUE(after);
      EXPECT_EQ(after->anchor_mac, before->anchor_mac);
    }
  }
}

TEST(AuditLog, EveryActionAndEntityTypeOfTheVocabularyIsAccepted) {
  audittest::Vault vault;
  for (std::string_view action : kAuditActions) {
    append_chained_entry(vault.pool(), vault.audit_key(), entry(std::string(action), "system"));
  }
  for (std::string_view type : kAuditEntityTypes) {
    append_chained_entry(vault.pool(), vault.audit_key(), entry("read", std::string(type)));
  }
  const ChainVerification result =
      verify_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_TRUE(result.intact);
  EXPECT_EQ(result.verified_rows, kAuditActions.size() + kAuditEntityTypes.size());
}

TEST(AuditLog, ExistenceChecksMatchExactlyWithAndWithoutEntity) {
  audittest::Vault vault;
  vault.exec(
      "INSERT INTO audit_log (id, action, entity_type, entity_id, details) VALUES "
      "('r1', 'update', 'system', 'mode', 'switched'), "
      "('r2', 'import', 'document', NULL, 'queued 3 document(s) for import into a patient')");
  struct Case {
    const char* name;
    bool with_entity;
    const char* action;
    const char* entity_type;
    const char* entity_id;
    const char* details;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"exact row", true, "update", "system", "mode", "switched", true},
      {"other details", true, "update", "system", "mode", "Switched", false},
      {"other entity id", true, "update", "system", "mode2", "switched", false},
      {"entity row asked without entity", false, "update", "system", "", "switched", false},
      {"row without entity", false, "import", "document", "",
       "queued 3 document(s) for import into a patient", true},
      {"other action", false, "export", "document", "",
       "queued 3 document(s) for import into a patient", false},
  };
  for (const Case& c : cases) {
    const bool found =
        c.with_entity
            ? audit_entry_exists(vault.pool(), c.action, c.entity_type, c.entity_id, c.details)
            : audit_entry_exists_without_entity(vault.pool(), c.action, c.entity_type, c.details);
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

TEST(AuditLog, ImportQueuedDetailsText) {
  struct Case {
    std::uint64_t count;
    std::optional<std::string_view> upload;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, "queued 0 document(s) for import into a patient"},
      {1, std::nullopt, "queued 1 document(s) for import into a patient"},
      {3, "u-42", "queued 3 document(s) for import into a patient (upload u-42)"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_queued_details(c.count, c.upload), c.expected);
}

}  // namespace
}  // namespace keldrin::audit
