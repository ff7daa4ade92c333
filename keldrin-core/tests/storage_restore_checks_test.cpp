// The restore checks on a real vault: a healthy one, one with integrity and foreign-key
// findings, missing tables, a tampered audit chain, a pool that never has a connection free
// and one that is closed.

#include "keldrin/core/storage/restore_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/stored_file_checks.hpp"
#include "keldrin/core/storage/tag_totals_check.hpp"
#include "keldrin/core/util/record.hpp"
#include "restore_checks_test_helpers.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using records::RestoreVerificationReport;
using namespace restorechecktest;

constexpr char kRelationType[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a40";
constexpr char kOtherRelationType[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a41";

void append_entries(audittest::Vault& vault, int count) {
  for (int i = 0; i < count; ++i) {
    audit::NewAuditEntry entry;
    entry.action = "update";
    entry.entity_type = "patient";
    entry.entity_id = "p" + std::to_string(i);
    audit::append_chained_entry(vault.pool(), vault.audit_key(), entry);
  }
}

TEST(RestoreChecks, HealthyVaultPassesEveryStep) {
  audittest::Vault vault;
  const fs::path& root = vault.data_folder();
  {
    db::Connection c = vault.pool().acquire();
    add_patient(c, "pa");
    add_patient(c, "pb");
    add_document(c, "d1", "pa", "d1.jpg", "d1.webp");
    add_document(c, "d2", "pa", "d2.jpg");
    add_document(c, "d3", "pb", "d3.pdf", "");
    add_library_document(c, "l1", "l1.pdf");
  }
  write_file(root / "patients/pa/originals/d1.jpg", 5);
  write_file(root / "patients/pa/thumbnails/d1.webp", 5);
  write_file(root / "patients/pa/originals/d2.jpg", 5);
  write_file(root / "patients/pb/originals/d3.pdf", 5);
  write_file(root / "library/originals/l1.pdf", 5);
  append_entries(vault, 3);
  const std::int64_t audit_rows = vault.count("SELECT COUNT(*) FROM audit_log");

  ScriptedRecount recount;
  recount.sample = db::tag_stats_fill::TotalsComparison{{}, 4, 2};
  PauseLog pauses;

  RestoreVerificationReport report = not_checked_report("backup");
  EXPECT_EQ(
      run_restore_checks(vault.pool(), root, report, vault.audit_key(), recount, pauses.pause()),
      std::nullopt);
  EXPECT_TRUE(report.integrity_ok);
  EXPECT_EQ(report.foreign_key_violations, 0u);
  const std::map<std::string, std::int64_t> expected_counts = {
      {"audit_log", audit_rows},
      {"document_annotations", 0},
      {"document_templates", 0},
      {"documents", 3},
      {"library_documents", 1},
      {"model_groups", 0},
      {"patient_relations", 0},
      {"patients", 2},
      {"users", vault.count("SELECT COUNT(*) FROM users")}};
  EXPECT_EQ(report.row_counts, expected_counts);
  EXPECT_EQ(report.documents_checked, 3u);
  EXPECT_EQ(report.library_documents_checked, 1u);
  EXPECT_EQ(report.missing_files + report.empty_files + report.missing_thumbnails, 0u);
  ASSERT_TRUE(report.tag_stats.has_value());
  EXPECT_EQ(report.tag_stats->state, "ready");
  EXPECT_TRUE(report.tag_stats->checked);
  EXPECT_EQ(report.tag_stats->nodes_checked, 4u);
  EXPECT_EQ(recount.sample_calls, 1);
  EXPECT_EQ(recount.switch_off_calls, 0);  // a backup is only observed
  EXPECT_EQ(report.audit_chain, "intact");
  EXPECT_EQ(report.audit_rows_verified, 3u);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
  EXPECT_TRUE(pauses.pauses.empty());
  EXPECT_TRUE(finish_report(report, std::chrono::steady_clock::now()).ok);

  // Without a key the trail is only counted.
  RestoreVerificationReport keyless = not_checked_report("backup");
  EXPECT_EQ(run_restore_checks(vault.pool(), root, keyless, std::nullopt, recount), std::nullopt);
  EXPECT_EQ(keyless.audit_chain, "not_checked");
  EXPECT_EQ(keyless.audit_rows_verified, 0u);
  EXPECT_EQ(keyless.row_counts.at("audit_log"), audit_rows);
}

TEST(RestoreChecks, IntegrityVerdictCountsEveryReturnedRow) {
  struct Case {
    std::vector<std::string> rows;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {{"ok"}, std::nullopt},
      {{"ok", "ok"}, "the database failed its integrity check (2 finding(s))"},
      {{"row 3 missing from index x"}, "the database failed its integrity check (1 finding(s))"},
      {{"OK"}, "the database failed its integrity check (1 finding(s))"},
      {{}, "the database failed its integrity check (0 finding(s))"},
  };
  for (const Case& c : cases) EXPECT_EQ(integrity_problem(c.rows), c.problem) << c.rows.size();
}

TEST(RestoreChecks, IntegrityAndForeignKeyFindingsOfARealDatabase) {
  testing::TempVault vault;
  {
    db::Connection c = vault.pool()->acquire();
    add_patient(c, "pa");
    add_patient(c, "pb");
    // Rows that break a CHECK constraint and rows whose parent is missing, as a damaged or
    // hand-edited file holds them.
    c.execute_batch("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF");
    for (const char* id : {"r1", "r2"}) {
      c.execute(
          "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, "
          "target_patient_id) "
          "VALUES (?, ?, 'pa', 'pa')",
          std::string(id),
          std::string(id) == "r1" ? std::string(kRelationType) : std::string(kOtherRelationType));
    }
    c.execute(
        "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, "
        "target_patient_id) "
        "VALUES ('r3', ?, 'gone', 'pb')",
        std::string(kRelationType));
    for (const char* id : {"d1", "d2", "d3"})
      add_document(c, id, "nobody", std::string(id) + ".jpg");
    c.execute_batch("PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON");
  }
  RestoreVerificationReport report = not_checked_report("backup");
  report.foreign_key_violations = 99;
  EXPECT_EQ(check_integrity(*vault.pool(), report), std::nullopt);
  EXPECT_FALSE(report.integrity_ok);
  EXPECT_EQ(check_foreign_keys(*vault.pool(), report), std::nullopt);
  EXPECT_EQ(report.foreign_key_violations, 4u);
  const std::vector<std::string> expected = {
      "the database failed its integrity check (2 finding(s))",
      "3 row(s) in documents point at a missing parent row",
      "1 row(s) in patient_relations point at a missing parent row",
  };
  EXPECT_EQ(report.problems, expected);
}

TEST(RestoreChecks, RowCountsLeaveOutTablesThatDoNotExist) {
  testing::TempVault vault;
  {
    db::Connection c = vault.pool()->acquire();
    add_patient(c, "pa");
    c.execute_batch("DROP TABLE document_templates; DROP TABLE model_groups");
  }
  RestoreVerificationReport report = not_checked_report("backup");
  EXPECT_EQ(count_rows(*vault.pool(), report), std::nullopt);
  EXPECT_EQ(report.row_counts.size(), kRowCountTables.size() - 2);
  EXPECT_FALSE(report.row_counts.contains("document_templates"));
  EXPECT_FALSE(report.row_counts.contains("model_groups"));
  EXPECT_EQ(report.row_counts.at("patients"), 1);
  EXPECT_TRUE(report.problems.empty());
}

TEST(RestoreChecks, AuditChainVerdicts) {
  struct Case {
    const char* name;
    int entries;
    std::string damage;  // run after the entries were appended
    std::string chain;
    std::uint64_t verified;
    std::vector<std::string> problems;
  };
  // The fifth chained row altered after four good ones.
  const std::string alter_fifth =
      "UPDATE audit_log SET details = 'edited' WHERE rowid = (SELECT rowid FROM audit_log WHERE "
      "mac IS NOT NULL "
      "ORDER BY rowid LIMIT 1 OFFSET 4)";
  const std::vector<Case> cases = {
      {"intact", 6, "", "intact", 6, {}},
      {"fifth row altered",
       6,
       alter_fifth,
       "broken",
       4,
       {"the activity log's tamper-evident chain does not verify (after 4 row(s))"}},
      {"anchor table gone",
       2,
       "DROP TABLE audit_chain_anchor",
       "broken",
       77,
       {"the activity log's chain could not be read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audittest::Vault vault;
    append_entries(vault, c.entries);
    if (!c.damage.empty()) vault.exec(c.damage);
    RestoreVerificationReport report = not_checked_report("backup");
    report.audit_rows_verified = 77;  // kept when the chain cannot be read
    EXPECT_EQ(verify_restored_audit_chain(vault.pool(), report, vault.audit_key()), std::nullopt);
    EXPECT_EQ(report.audit_chain, c.chain);
    EXPECT_EQ(report.audit_rows_verified, c.verified);
    EXPECT_EQ(report.problems, c.problems);
  }
}

// Each step on a pool whose only connection is held elsewhere: two pauses of a second, then
// the step is answered and the report is as it was.
TEST(RestoreChecks, ExhaustedPoolEndsTheRunAtTheStepThatWaited) {
  audittest::Vault vault;
  std::shared_ptr<db::Pool> pool = one_connection_pool(vault.pool());
  db::Connection held = pool->acquire();
  ScriptedRecount recount;
  const fs::path root = vault.data_folder();
  const db::Key32 key = vault.audit_key();

  using Run =
      std::function<std::optional<RestoreCheckStep>(RestoreVerificationReport&, const RetryPause&)>;
  struct Case {
    RestoreCheckStep expected;
    Run run;
  };
  const std::vector<Case> cases = {
      {RestoreCheckStep::IntegrityCheck,
       [&](auto& r, auto& p) { return run_restore_checks(*pool, root, r, key, recount, p); }},
      {RestoreCheckStep::IntegrityCheck,
       [&](auto& r, auto& p) { return verify_restored_database(*pool, root, r, p); }},
      {RestoreCheckStep::ForeignKeyCheck,
       [&](auto& r, auto& p) { return check_foreign_keys(*pool, r, p); }},
      {RestoreCheckStep::RowCounts, [&](auto& r, auto& p) { return count_rows(*pool, r, p); }},
      {RestoreCheckStep::Documents,
       [&](auto& r, auto& p) { return check_stored_documents(*pool, root, r, p); }},
      {RestoreCheckStep::LibraryDocuments,
       [&](auto& r, auto& p) { return check_library_files(*pool, root, r, p); }},
      {RestoreCheckStep::TagTotals,
       [&](auto& r, auto& p) { return tag_stats_status(*pool, r, true, recount, p); }},
      {RestoreCheckStep::AuditChain,
       [&](auto& r, auto& p) { return verify_restored_audit_chain(*pool, r, key, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(restore_check_phase_name(c.expected)));
    PauseLog pauses;
    RestoreVerificationReport report = not_checked_report("backup");
    const std::string before = json::to_json_text(report, false);
    EXPECT_EQ(c.run(report, pauses.pause()), c.expected);
    EXPECT_EQ(pauses.pauses,
              std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000)));
    EXPECT_EQ(json::to_json_text(report, false), before);
  }
  EXPECT_EQ(recount.sample_calls + recount.switch_off_calls, 0);
}

// A pool that refuses for another reason than its time-out: every step notes its own
// failure, none waits, and the run goes to its end.
TEST(RestoreChecks, ClosedPoolIsAFindingOfEveryStep) {
  audittest::Vault vault;
  std::shared_ptr<db::Pool> pool = one_connection_pool(vault.pool());
  pool->close();
  ScriptedRecount recount;
  PauseLog pauses;
  RestoreVerificationReport report = not_checked_report("backup");
  report.integrity_ok = true;
  EXPECT_EQ(run_restore_checks(*pool, vault.data_folder(), report, vault.audit_key(), recount,
                               pauses.pause()),
            std::nullopt);
  const std::vector<std::string> problems = {
      "the database integrity check could not run",
      "the foreign-key check could not run",
      "the document list could not be read",
      "the activity log's chain could not be read",
  };
  EXPECT_EQ(report.problems, problems);
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"the stored tag search totals could not be read"});
  EXPECT_FALSE(report.integrity_ok);
  EXPECT_TRUE(report.row_counts.empty());
  ASSERT_TRUE(report.tag_stats.has_value());
  EXPECT_EQ(report.tag_stats->state, "unreadable");
  EXPECT_EQ(report.tag_stats->duration_ms, 0u);
  EXPECT_EQ(report.audit_chain, "broken");
  EXPECT_TRUE(pauses.pauses.empty());
}

}  // namespace
}  // namespace keldrin::storage
