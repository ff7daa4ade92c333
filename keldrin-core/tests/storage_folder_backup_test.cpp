#include "keldrin/core/storage/folder_backup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using documenttest::add_patient;
using documenttest::new_document;
using testing::outcome;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 2025-03-14 08:15:02 UTC
util::UtcMillis fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 14} + hours{8} + minutes{15} + seconds{2};
}

class FolderBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = vault_.data_folder();
    hooks_.now = fixed_time;
    patient_ = add_patient(*vault_.pool());
    doc_ = db::document_repository::create_with_new_id(vault_.pool(),
                                                       new_document(patient_, "jpg", "a.jpg"))
               .id;
    put(data_ / "patients" / patient_ / "originals" / "a.jpg", "KDEF-sealed-bytes");
    put(data_ / "config" / "settings.json", "{}");
    put(data_ / "secure" / "audit-chain.receipt", "receipt-1");
    put(data_ / "secure" / "mcp-audit-chain.receipt", "receipt-2");
    put(data_ / "secure" / "file-key.bin", "sealed-key");
  }
  testing::TempVault vault_;
  fs::path data_;
  FolderBackupHooks hooks_;
  std::string patient_;
  std::string doc_;
};

TEST_F(FolderBackup, PublishesAnEncryptedSnapshotWithItsMarkersAndReceipts) {
  const records::BackupResult result = create_folder_backup(data_, vault_.pool(), hooks_);
  EXPECT_EQ(result.filename, "backup_full_20250314_081502");
  EXPECT_EQ(result.missing_source_documents, 0u);
  const fs::path backup = data_ / "backups" / result.filename;
  EXPECT_EQ(result.size_bytes, folder_tree_size(backup));
  EXPECT_EQ(names_in(data_ / "backups"), std::vector<std::string>{result.filename})
      << "no staging folder stays";
  EXPECT_EQ(names_in(backup),
            (std::vector<std::string>{".kd-backup-complete", ".kd-backup-schema", "config",
                                      "keldrin.db", "library", "patients", "secure", "templates"}));
  EXPECT_EQ(read_text(backup / ".kd-backup-complete"), "complete");
  EXPECT_EQ(read_text(backup / ".kd-backup-schema"),
            std::to_string(db::MIGRATOR().highest_version()));
  EXPECT_EQ(read_text(backup / "patients" / patient_ / "originals" / "a.jpg"), "KDEF-sealed-bytes");
  // The receipts travel with the database; the key files never do.
  EXPECT_EQ(names_in(backup / "secure"),
            (std::vector<std::string>{"audit-chain.receipt", "mcp-audit-chain.receipt"}));
  EXPECT_EQ(read_text(backup / "secure" / "audit-chain.receipt"), "receipt-1");

  // The staged database is encrypted and opens with the vault key, holding the vault's rows.
  EXPECT_NE(read_text(backup / "keldrin.db").substr(0, 15), "SQLite format 3");
  db::OpenDatabaseOptions options = vault_.open_options();
  options.file = backup / "keldrin.db";
  const auto pool = db::open_database(options);
  db::Connection c = pool->acquire();
  EXPECT_EQ(c.query_one<std::string>("SELECT stored_filename FROM documents WHERE id = ?", doc_),
            "a.jpg");
}

// A reader in the middle of a transaction keeps the checkpoint from finishing: the backup says
// so and still holds what was committed after the reader began.
TEST_F(FolderBackup, ABlockedCheckpointIsReportedAndTheBackupStillHoldsTheLatestRows) {
  db::Connection reader = vault_.pool()->acquire();
  reader.execute_batch("BEGIN");
  EXPECT_EQ(reader.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"), 1);
  {
    db::Connection writer = vault_.pool()->acquire();
    writer.execute("UPDATE patients SET notes = 'after the reader' WHERE id = ?", patient_);
  }
  testing::LogCapture log({"keldrin_core::storage::backup"});
  const records::BackupResult result = create_folder_backup(data_, vault_.pool(), hooks_);
  reader.execute_batch("COMMIT");
  const auto warnings = log.matching("backup: WAL checkpoint before copy failed; proceeding");
  ASSERT_EQ(warnings.size(), 1u) << log.all_text();
  EXPECT_EQ(warnings[0].level, "warning");
  db::OpenDatabaseOptions options = vault_.open_options();
  options.file = data_ / "backups" / result.filename / "keldrin.db";
  const auto pool = db::open_database(options);
  db::Connection c = pool->acquire();
  EXPECT_EQ(c.query_one<std::string>("SELECT notes FROM patients WHERE id = ?", patient_),
            "after the reader");
}

TEST_F(FolderBackup, SameSecondNamesAndExhaustedCandidates) {
  EXPECT_EQ(create_folder_backup(data_, vault_.pool(), hooks_).filename,
            "backup_full_20250314_081502");
  EXPECT_EQ(create_folder_backup(data_, vault_.pool(), hooks_).filename,
            "backup_full_20250314_081502_2");
  for (int i = 3; i <= 10; ++i)
    fs::create_directory(data_ / "backups" / ("backup_full_20250314_081502_" + std::to_string(i)));
  EXPECT_EQ(outcome([&] { create_folder_backup(data_, vault_.pool(), hooks_); }),
            "IoError: Failed to publish backup backup_full_20250314_081502: every candidate name "
            "is taken");
  for (const auto& name : names_in(data_ / "backups"))
    EXPECT_EQ(name.rfind("__kd_backup_tmp_", 0), std::string::npos);

  // Ten staging names of this second and process taken: nothing is copied.
  hooks_.now = [] { return fixed_time() + std::chrono::seconds(1); };
  const std::string base =
      "__kd_backup_tmp_backup_full_20250314_081503_" + std::to_string(::getpid());
  fs::create_directory(data_ / "backups" / base);
  for (int i = 2; i <= 10; ++i)
    fs::create_directory(data_ / "backups" / (base + "_" + std::to_string(i)));
  EXPECT_EQ(
      outcome([&] { create_folder_backup(data_, vault_.pool(), hooks_); }),
      "IoError: the backup was NOT created: every staging folder name for this second is taken");
  for (int i = 2; i <= 10; ++i)
    EXPECT_TRUE(fs::is_empty(data_ / "backups" / (base + "_" + std::to_string(i))));
}

TEST_F(FolderBackup, DeletionDuringTheCopyAbortsAndMissingFilesAreCounted) {
  hooks_.after_snapshot = [&] {
    db::Connection c = vault_.pool()->acquire();
    c.execute("DELETE FROM documents WHERE id = ?", doc_);
    fs::remove(data_ / "patients" / patient_ / "originals" / "a.jpg");
  };
  EXPECT_EQ(outcome([&] { create_folder_backup(data_, vault_.pool(), hooks_); }),
            "IoError: backup aborted: 1 document(s) were deleted while the backup was being "
            "captured, so the copy "
            "is inconsistent. No backup was published; retry when the clinic is idle.");
  // Removed by the run itself; a guard thread would only find nothing.
  EXPECT_TRUE(fs::is_empty(data_ / "backups"));

  // A record whose file was already missing from the live clinic: published, counted, logged.
  const std::string other = db::document_repository::create_with_new_id(
                                vault_.pool(), new_document(patient_, "jpg", "gone.jpg"))
                                .id;
  hooks_.after_snapshot = nullptr;
  testing::LogCapture log({"keldrin_core::storage::backup"});
  const auto result = create_folder_backup(data_, vault_.pool(), hooks_);
  EXPECT_EQ(result.missing_source_documents, 1u);
  EXPECT_EQ(
      log.matching("backup published with 1 record(s) whose source file is already missing").size(),
      1u);
}

TEST_F(FolderBackup, RefusesWithoutADatabaseAndCopiesFilesWithoutAPool) {
  testing::TempDir empty;
  EXPECT_EQ(outcome([&] { create_folder_backup(empty.path(), nullptr, hooks_); }),
            "IoError: the backup was NOT created: no database was found at <redacted>. A backup "
            "without the "
            "database cannot be restored, so publishing one would leave a recovery point that "
            "fails when you need "
            "it.");
  EXPECT_TRUE(fs::is_empty(empty / "backups"));

  testing::TempDir plain;
  put(plain / "db" / "keldrin.db", "database bytes");
  put(plain / "db" / "keldrin.db-wal", "wal");
  const auto result = create_folder_backup(plain.path(), nullptr, hooks_);
  const fs::path backup = plain / "backups" / result.filename;
  EXPECT_EQ(names_in(backup), (std::vector<std::string>{".kd-backup-complete", "keldrin.db",
                                                        "keldrin.db-wal", "library", "templates"}));
  EXPECT_EQ(read_text(backup / "keldrin.db"), "database bytes");
}

TEST(FolderBackupListing, PublishedFoldersOnlyNewestFirst) {
  testing::TempDir data;
  EXPECT_TRUE(list_folder_backups(data.path()).empty());
  const fs::path backups = data / "backups";
  struct Entry {
    std::string name;
    bool folder;
    std::optional<std::string> type;  // nullopt: not listed
  };
  const std::vector<Entry> entries = {
      {"weekly", true, "differential"},
      {"backup_diff_20250101_000000", true, "differential"},
      {"my-full-copy", true, "full"},
      {"backup_full_20200101_000000", true, "full"},  // created last: listed first
      {"__kd_backup_tmp_backup_full_x_1", true, std::nullopt},
      {"__kdbk_verify_0123", true, std::nullopt},
      {"notes.txt", false, std::nullopt},
  };
  for (const Entry& e : entries) {
    if (e.folder) {
      fs::create_directories(backups / e.name);
      put(backups / e.name / "f", "1234");
    } else {
      put(backups / e.name, "x");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  fs::create_directory_symlink(backups / "weekly", backups / "link-full");
  const auto listed = list_folder_backups(data.path());
  std::vector<std::string> names;
  for (const auto& b : listed) names.push_back(b.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"backup_full_20200101_000000", "my-full-copy",
                                             "backup_diff_20250101_000000", "weekly"}));
  for (const auto& b : listed) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.name == b.filename; });
    EXPECT_EQ(b.backup_type, entry->type.value_or("?")) << b.filename;
    EXPECT_EQ(b.size_bytes, 4u);
    EXPECT_TRUE(
        std::regex_match(b.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << b.created_at;
  }
}

TEST(StagingCleanUp, VerdictsAndAgedSweep) {
  testing::TempDir dir;
  const fs::path backups = dir.path();
  fs::create_directories(backups / "__kd_backup_tmp_incomplete");
  fs::create_directories(backups / "__kd_backup_tmp_done");
  put(backups / "__kd_backup_tmp_done" / ".kd-backup-complete", "complete");
  put(backups / "__kd_backup_tmp_file", "x");
  fs::create_directory_symlink(backups / "__kd_backup_tmp_done", backups / "__kd_backup_tmp_link");
  struct Case {
    std::string name;
    StagingVerdict::Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"__kd_backup_tmp_incomplete", StagingVerdict::Kind::Remove, ""},
      {"__kd_backup_tmp_done", StagingVerdict::Kind::Keep, "complete"},
      {"__kd_backup_tmp_file", StagingVerdict::Kind::Keep, "not-a-directory"},
      {"__kd_backup_tmp_link", StagingVerdict::Kind::Keep, "link"},
      {"__kd_backup_tmp_absent", StagingVerdict::Kind::Absent, ""},
      {"backup_full_x", StagingVerdict::Kind::Keep, "not-a-staging-name"},
      {"__kd_backup_tmp_a/b", StagingVerdict::Kind::Keep, "not-a-staging-name"},
  };
  for (const Case& c : cases) {
    const StagingVerdict v = classify_staging_folder(backups, c.name);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }

  // The guard removes an incomplete folder and leaves a finished one.
  { StagingGuard guard(backups, "__kd_backup_tmp_incomplete"); }
  { StagingGuard guard(backups, "__kd_backup_tmp_done"); }
  for (int i = 0; i < 100 && fs::exists(backups / "__kd_backup_tmp_incomplete"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(backups / "__kd_backup_tmp_incomplete"));
  EXPECT_TRUE(fs::exists(backups / "__kd_backup_tmp_done"));

  // Aged sweep: by the newest write anywhere below; other names are never touched.
  fs::create_directories(backups / "old-folder");
  const auto now = std::chrono::system_clock::now();
  const auto file_now = fs::file_time_type::clock::from_sys(now);
  for (const auto& p : fs::recursive_directory_iterator(backups)) {
    if (!fs::is_symlink(p.symlink_status()))
      fs::last_write_time(p.path(), file_now - std::chrono::hours(7));
  }
  fs::last_write_time(backups / "__kd_backup_tmp_done" / ".kd-backup-complete",
                      file_now - std::chrono::hours(5) - std::chrono::minutes(59));
  sweep_aged_staging(backups, kStagingSweepAge, now);
  EXPECT_TRUE(fs::exists(backups / "__kd_backup_tmp_done"));
  sweep_aged_staging(backups, kStagingSweepAge, now + std::chrono::minutes(1));
  EXPECT_FALSE(fs::exists(backups / "__kd_backup_tmp_done"));
  EXPECT_FALSE(fs::exists(backups / "__kd_backup_tmp_file"));
  EXPECT_TRUE(fs::exists(backups / "old-folder"));
}

TEST(FolderTree, CopyKeepsLinksAsLinksAndSizesCountThemselves) {
  testing::TempDir dir;
  put(dir / "outside" / "secret.bin", std::string(1000, 's'));
  put(dir / "src" / "a" / "b.bin", "12345");
  fs::create_directories(dir / "src" / "empty");
  fs::create_directory_symlink(dir / "outside", dir / "src" / "link");
  copy_folder_tree(dir / "src", dir / "dst");
  EXPECT_EQ(read_text(dir / "dst" / "a" / "b.bin"), "12345");
  EXPECT_TRUE(fs::is_directory(dir / "dst" / "empty"));
  EXPECT_TRUE(fs::is_symlink(dir / "dst" / "link"));
  // The link counts its own length (the length of its target text), not the 1000 bytes behind it.
  EXPECT_EQ(folder_tree_size(dir / "src"), 5 + (dir / "outside").string().size());
  fs::create_directories(dir / "only-empty" / "x" / "y");
  EXPECT_EQ(folder_tree_size(dir / "only-empty"), 0u);
}

}  // namespace
}  // namespace keldrin::storage
