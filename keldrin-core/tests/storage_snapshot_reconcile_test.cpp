// The reconcile of a backup's database snapshot with the store files the backup carries,
// on two real databases: the live vault and a snapshot taken from it.

#include <gtest/gtest.h>

#include "document_test_helpers.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

struct Row {
  std::string patient;
  std::string document;
  std::string stored;
  std::string path() const { return "patients/" + patient + "/originals/" + stored; }
};

// The same patient and document rows in the live vault and in the snapshot.
struct Pair {
  keldrin::testing::TempVault live;
  keldrin::testing::TempVault snapshot;

  Row add(const std::string& patient_id = "") {
    Row row;
    row.patient = patient_id.empty() ? util::new_uuid_v4() : patient_id;
    row.document = util::new_uuid_v4();
    row.stored = util::new_uuid_v4() + ".jpg";
    for (db::Pool* pool : {live.pool().get(), snapshot.pool().get()}) {
      db::Connection c = pool->acquire();
      c.execute(
          "INSERT OR IGNORE INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, "
          "'Doe', 'Jo', "
          "'1980-01-01')",
          row.patient);
      db::document_repository::create(c, row.document,
                                      documenttest::new_document(row.patient, "jpg", row.stored),
                                      std::nullopt);
    }
    return row;
  }
  void remove_live(std::string_view sql, const std::string& id) {
    db::Connection c = live.pool()->acquire();
    c.execute("PRAGMA foreign_keys = ON");
    c.execute(sql, id);
  }
  std::int64_t snapshot_count(std::string_view sql) {
    db::Connection c = snapshot.pool()->acquire();
    return c.query_one<std::int64_t>(sql);
  }
};

TEST(SnapshotReconcile, NothingDeletedChangesNothing) {
  Pair p;
  const Row a = p.add();
  const Row b = p.add();
  const SnapshotReconcileOutcome outcome = reconcile_backup_snapshot(
      *p.snapshot.pool(), *p.live.pool(), {a.path(), b.path()}, std::nullopt, {});
  EXPECT_TRUE(outcome.missing_originals.empty());
  EXPECT_TRUE(outcome.live_vanished_paths.empty());
  EXPECT_TRUE(outcome.pruned_patient_ids.empty());
  EXPECT_EQ(outcome.pruned_row_count, 0u);
  EXPECT_EQ(p.snapshot_count("SELECT COUNT(*) FROM documents"), 2);
}

TEST(SnapshotReconcile, GoneRowsArePrunedAndLiveRowsWithoutFilesReported) {
  Pair p;
  const Row carried = p.add();
  const Row deleted = p.add();   // file and row gone from the live vault
  const Row missing = p.add();   // file gone, row still live
  const Row in_base = p.add();   // held by the base backup, not carried now
  const Row vanished = p.add();  // the base holds it, its file is gone, its row is live
  p.remove_live("DELETE FROM documents WHERE id = ?", deleted.document);

  const NameSet base = {in_base.path(), vanished.path()};
  const SnapshotReconcileOutcome outcome = reconcile_backup_snapshot(
      *p.snapshot.pool(), *p.live.pool(), {carried.path()}, base, {vanished.path()});
  EXPECT_EQ(outcome.pruned_row_count, 1u);
  EXPECT_EQ(p.snapshot_count("SELECT COUNT(*) FROM documents"), 4);
  std::set<std::string> reported;
  for (const auto& [id, stored] : outcome.missing_originals) reported.insert(id + "/" + stored);
  EXPECT_EQ(reported, (std::set<std::string>{missing.document + "/" + missing.stored,
                                             vanished.document + "/" + vanished.stored}));
  EXPECT_EQ(outcome.live_vanished_paths, (NameSet{vanished.path()}));
}

TEST(SnapshotReconcile, PatientsDeletedMeanwhileLeaveWithTheirDocuments) {
  Pair p;
  const Row kept = p.add();
  const Row first = p.add();
  p.add(first.patient);  // a second document of the same patient
  p.remove_live("DELETE FROM patients WHERE id = ?", first.patient);

  const SnapshotReconcileOutcome outcome = reconcile_backup_snapshot(
      *p.snapshot.pool(), *p.live.pool(), {kept.path()}, std::nullopt, {});
  EXPECT_EQ(outcome.pruned_patient_ids, (NameSet{first.patient}));
  EXPECT_EQ(outcome.pruned_row_count, 2u);
  EXPECT_TRUE(outcome.missing_originals.empty());
  EXPECT_EQ(p.snapshot_count("SELECT COUNT(*) FROM patients"), 1);
  EXPECT_EQ(p.snapshot_count("SELECT COUNT(*) FROM documents"), 1);
}

TEST(SnapshotReconcile, LibraryRowsAreReconciledAndAMissingTableTolerated) {
  Pair p;
  const Row kept = p.add();
  for (db::Pool* pool : {p.live.pool().get(), p.snapshot.pool().get()}) {
    db::Connection c = pool->acquire();
    c.execute(
        "INSERT INTO library_documents (id, title, original_filename, stored_filename, file_type, "
        "mime_type, "
        "file_size, content_hash, created_at, updated_at) VALUES ('lib1', 't', 'o.pdf', 'l1.pdf', "
        "'pdf', "
        "'application/pdf', 1, 'h1', 'x', 'x')");
  }
  p.remove_live("DELETE FROM library_documents WHERE id = ?", "lib1");
  SnapshotReconcileOutcome outcome = reconcile_backup_snapshot(*p.snapshot.pool(), *p.live.pool(),
                                                               {kept.path()}, std::nullopt, {});
  EXPECT_EQ(outcome.pruned_row_count, 1u);
  EXPECT_EQ(p.snapshot_count("SELECT COUNT(*) FROM library_documents"), 0);

  {
    db::Connection c = p.snapshot.pool()->acquire();
    c.execute_batch(
        "PRAGMA foreign_keys = OFF; DROP TABLE library_document_patients; DROP TABLE "
        "library_document_taxonomy; DROP TABLE library_documents");
  }
  outcome = reconcile_backup_snapshot(*p.snapshot.pool(), *p.live.pool(), {kept.path()},
                                      std::nullopt, {});
  EXPECT_EQ(outcome.pruned_row_count, 0u);
}

}  // namespace
}  // namespace keldrin::storage
