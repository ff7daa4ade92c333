// The stored-file presence checks against real files in a temporary data folder and real
// rows in a vault.

#include "keldrin/core/storage/stored_file_checks.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "keldrin/core/storage/backup_verify.hpp"
#include "restore_checks_test_helpers.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using records::RestoreVerificationReport;
using namespace restorechecktest;

TEST(StoredFileChecks, EachRowGetsItsStatusAndThumbnailFlag) {
  testing::TempDir root("keldrin-files");
  write_file(root / "patients/p/originals/good.jpg", 3);
  write_file(root / "patients/p/originals/empty.jpg", 0);
  write_file(root / "patients/p/thumbnails/t.webp", 2);
  write_file(root / "patients/p/thumbnails/zero.webp", 0);
  fs::create_directories(root / "patients/p/originals/folder.jpg");
  fs::create_directories(root / "patients/p/thumbnails/folder.webp");
  fs::create_symlink(root / "patients/p/originals/good.jpg",
                     root / "patients/p/originals/link.jpg");
  fs::create_symlink(root / "patients/p/originals/gone.jpg",
                     root / "patients/p/originals/dangling.jpg");
  // A file that a name which is not plain would reach if it were joined.
  write_file(root / "patients/p/originals/sub/x.jpg", 3);

  using S = StoredFileStatus;
  struct Case {
    const char* patient;
    const char* stored;
    std::optional<std::string> thumbnail;
    DocumentFileCheck expected;
  };
  const std::vector<Case> cases = {
      {"p", "good.jpg", "t.webp", {S::Ok, false}},
      {"p", "good.jpg", std::nullopt, {S::Ok, false}},
      {"p", "good.jpg", "", {S::Ok, false}},
      {"p", "good.jpg", "zero.webp", {S::Ok, false}},  // an empty thumbnail counts as present
      {"p", "good.jpg", "none.webp", {S::Ok, true}},
      {"p", "good.jpg", "folder.webp", {S::Ok, true}},
      {"p", "good.jpg", "../originals/good.jpg", {S::Ok, true}},
      {"p", "empty.jpg", "none.webp", {S::Empty, true}},
      {"p", "none.jpg", std::nullopt, {S::Missing, false}},
      {"p", "folder.jpg", std::nullopt, {S::Missing, false}},
      {"p", "link.jpg", std::nullopt, {S::Ok, false}},  // links are followed
      {"p", "dangling.jpg", std::nullopt, {S::Missing, false}},
      {"q", "good.jpg", std::nullopt, {S::Missing, false}},
      {"p", "..", "none.webp", {S::NotPlainName, false}},  // the thumbnail is not looked at
      {"p", ".", std::nullopt, {S::NotPlainName, false}},
      {"p", "sub/x.jpg", std::nullopt, {S::NotPlainName, false}},
      {"p", "sub\\x.jpg", std::nullopt, {S::NotPlainName, false}},
      {"p", "c:x.jpg", std::nullopt, {S::NotPlainName, false}},
      {"p", "", std::nullopt, {S::NotPlainName, false}},
      {"..", "good.jpg", std::nullopt, {S::NotPlainName, false}},
      {"p/../p", "good.jpg", std::nullopt, {S::NotPlainName, false}},
  };
  std::vector<DocumentFileRow> rows;
  std::vector<DocumentFileCheck> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back({static_cast<std::int64_t>(i), "d" + std::to_string(i), cases[i].patient,
                    cases[i].stored, cases[i].thumbnail});
    expected.push_back(cases[i].expected);
  }
  const std::vector<DocumentFileCheck> checks = check_document_files(root.path(), rows);
  ASSERT_EQ(checks.size(), expected.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i], expected[i]) << cases[i].patient << " " << cases[i].stored << " "
                                      << cases[i].thumbnail.value_or("(null)");
  }
}

TEST(StoredFileChecks, DocumentFindingsGoToTheReport) {
  testing::TempVault vault;
  const fs::path& root = vault.data_folder();
  {
    db::Connection c = vault.pool()->acquire();
    add_patient(c, "p");
    add_document(c, "ok", "p", "ok.jpg", "ok.webp");
    add_document(c, "empty", "p", "empty.jpg", "gone.webp");
    add_document(c, "missing", "p", "missing.jpg");
    add_document(c, "odd", "p", "..", "gone.webp");
  }
  write_file(root / "patients/p/originals/ok.jpg", 4);
  write_file(root / "patients/p/thumbnails/ok.webp", 4);
  write_file(root / "patients/p/originals/empty.jpg", 0);

  RestoreVerificationReport report = not_checked_report("backup");
  EXPECT_EQ(check_stored_documents(*vault.pool(), root, report), std::nullopt);
  EXPECT_EQ(report.documents_checked, 4u);
  EXPECT_EQ(report.empty_files, 1u);
  EXPECT_EQ(report.missing_files, 1u);
  EXPECT_EQ(report.missing_thumbnails, 1u);
  const std::vector<std::string> problems = {
      "document empty: its file is empty",
      "document missing: its file is missing",
      "document odd: its stored location is not a plain file name",
  };
  EXPECT_EQ(report.problems, problems);
  EXPECT_EQ(
      report.warnings,
      std::vector<std::string>{"document empty: its thumbnail is missing (it can be regenerated)"});
}

TEST(StoredFileChecks, SixtyMissingOriginalsListFiftyThenTheNotice) {
  testing::TempVault vault;
  {
    db::Connection c = vault.pool()->acquire();
    add_patient(c, "p");
    for (int i = 0; i < 60; ++i) {
      add_document(c, "d" + std::to_string(i), "p", "f" + std::to_string(i) + ".jpg",
                   "t" + std::to_string(i));
    }
  }
  RestoreVerificationReport report = not_checked_report("backup");
  EXPECT_EQ(check_stored_documents(*vault.pool(), vault.data_folder(), report), std::nullopt);
  EXPECT_EQ(report.documents_checked, 60u);
  EXPECT_EQ(report.missing_files, 60u);
  EXPECT_EQ(report.missing_thumbnails, 60u);
  ASSERT_EQ(report.problems.size(), 51u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(report.problems[i], "document d" + std::to_string(i) + ": its file is missing");
  EXPECT_EQ(report.problems[50],
            "further records with the same kind of problem are counted, not listed");
  // The thumbnail sentences are a kind of their own, capped on their own.
  ASSERT_EQ(report.warnings.size(), 51u);
  EXPECT_EQ(report.warnings[49], "document d49: its thumbnail is missing (it can be regenerated)");
  EXPECT_EQ(report.warnings[50],
            "further records with the same kind of problem are counted, not listed");
}

// Every row is walked exactly once whatever the batch boundaries and rowid gaps, the
// largest rowid included.
TEST(StoredFileChecks, WalkCoversEveryRowAcrossBatches) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    int documents;
    std::optional<std::int64_t> last_rowid;  // rowid of the last document, when forced
    std::int64_t deleted_every;              // every n-th row deleted before the walk (0: none)
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 0},    {1, std::nullopt, 0}, {500, std::nullopt, 0}, {501, std::nullopt, 0},
      {1100, std::nullopt, 7}, {500, kMax, 0},       {501, kMax, 0},         {2, kMax - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.documents) + " " + std::to_string(c.last_rowid.value_or(0)));
    testing::TempVault vault;
    std::uint64_t expected = 0;
    {
      db::Connection c2 = vault.pool()->acquire();
      c2.execute_batch("BEGIN");
      add_patient(c2, "p");
      for (int i = 0; i < c.documents; ++i) {
        const std::string id = "d" + std::to_string(i);
        add_document(c2, id, "p", id + ".jpg");
        if (i == c.documents - 1 && c.last_rowid) {
          c2.execute("UPDATE documents SET rowid = ? WHERE id = ?", *c.last_rowid, id);
        }
      }
      if (c.deleted_every > 0)
        c2.execute("DELETE FROM documents WHERE rowid % ? = 0", c.deleted_every);
      c2.execute_batch("COMMIT");
      expected =
          static_cast<std::uint64_t>(c2.query_one<std::int64_t>("SELECT COUNT(*) FROM documents"));
    }
    RestoreVerificationReport report = not_checked_report("backup");
    EXPECT_EQ(check_stored_documents(*vault.pool(), vault.data_folder(), report), std::nullopt);
    EXPECT_EQ(report.documents_checked, expected);
    EXPECT_EQ(report.missing_files, expected);
  }
}

TEST(StoredFileChecks, LibraryFilesMustBePresentAndNonEmpty) {
  testing::TempVault vault;
  const fs::path& root = vault.data_folder();
  {
    db::Connection c = vault.pool()->acquire();
    add_library_document(c, "good", "good.pdf");
    add_library_document(c, "zero", "zero.pdf");
    add_library_document(c, "gone", "gone.pdf");
    add_library_document(c, "odd", "../good.pdf");
    add_library_document(c, "dir", "dir.pdf");
  }
  write_file(root / "library/originals/good.pdf", 9);
  write_file(root / "library/originals/zero.pdf", 0);
  write_file(root / "library/good.pdf", 9);
  fs::create_directories(root / "library/originals/dir.pdf");

  RestoreVerificationReport report = not_checked_report("backup");
  report.missing_files = 2;  // documents counted before
  EXPECT_EQ(check_library_files(*vault.pool(), root, report), std::nullopt);
  EXPECT_EQ(report.library_documents_checked, 5u);
  EXPECT_EQ(report.missing_files, 6u);
  std::vector<std::string> problems = report.problems;
  std::sort(problems.begin(), problems.end());  // the database's order is not promised
  const std::vector<std::string> expected = {
      "library document dir: its file is missing or empty",
      "library document gone: its file is missing or empty",
      "library document odd: its file is missing or empty",
      "library document zero: its file is missing or empty",
  };
  EXPECT_EQ(problems, expected);

  // A database from before the library: nothing checked, nothing said.
  {
    db::Connection c = vault.pool()->acquire();
    c.execute_batch(
        "PRAGMA foreign_keys = OFF; DROP TABLE library_document_patients; DROP TABLE "
        "library_document_taxonomy; "
        "DROP TABLE library_documents; PRAGMA foreign_keys = ON");
  }
  RestoreVerificationReport none = not_checked_report("backup");
  EXPECT_EQ(check_library_files(*vault.pool(), root, none), std::nullopt);
  EXPECT_EQ(none.library_documents_checked, 0u);
  EXPECT_TRUE(none.problems.empty());
}

}  // namespace
}  // namespace keldrin::storage
