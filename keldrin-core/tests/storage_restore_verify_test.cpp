// The restore test of a backup against real database files: a plain copy of a migrated vault
// (as a backup unpacks it), the same in WAL mode, the vault's encrypted file, a damaged file,
// none at all. The extraction is played by a small function that unpacks such a file into a
// scratch folder the way the backup format's extraction does; the checks by one that reads
// through the pool it is given, so that the tests see which file the pool opened and how.

#include "keldrin/core/storage/restore_verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using records::RestoreVerificationReport;

constexpr int kPatients = 3;
constexpr std::uint64_t kEntries = 7;
constexpr std::chrono::milliseconds kExtractionTime{30};

db::Key32 audit_key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return db::Key32(bytes);
}

// The database files a backup may unpack, made once per test from one migrated vault.
class BackupFiles {
 public:
  BackupFiles() {
    {
      db::Connection c = vault_.pool()->acquire();
      for (int i = 0; i < kPatients; ++i) {
        c.execute(
            "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', "
            "'Jo', '1980-01-01')",
            "patient-" + std::to_string(i));
      }
      // A plain copy, as a backup holds the database.
      c.execute("ATTACH DATABASE ? AS plain KEY ''", plain().string());
      c.execute("SELECT sqlcipher_export('plain')");
      c.execute("DETACH DATABASE plain");
      c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    vault_.close();
    fs::copy_file(plain(), plain_wal());
    {
      db::ConnectOptions options;
      options.file = plain_wal();
      options.create_if_missing = false;
      db::Connection c = db::Connection::open(options);
      EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode = WAL"), "wal");
    }
    fs::copy_file(vault_.database_path(), encrypted());
    std::ofstream(damaged(), std::ios::binary) << std::string(8192, 'x');
    fs::create_directories(backups());
  }

  fs::path plain() const { return files_ / "plain.db"; }
  fs::path plain_wal() const { return files_ / "plain-wal.db"; }
  fs::path encrypted() const { return files_ / "encrypted.db"; }
  fs::path damaged() const { return files_ / "damaged.db"; }
  fs::path backups() const { return backups_dir_name(vault_.data_folder()); }

  // Names in the backups folder that belong to a restore test.
  std::vector<std::string> scratch_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(backups())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kVerifyScratchPrefix)) names.push_back(name);
    }
    return names;
  }

 private:
  testing::TempVault vault_;
  testing::TempDir tmp_;
  fs::path files_ = tmp_.path();
};

// What the extraction is to unpack.
struct FakeBackup {
  std::optional<fs::path> database;  // copied to keldrin.db; none: a backup without one
  std::int64_t schema_version = 74;
  std::optional<db::Key32> audit_key;
};

struct ExtractionSeen {
  int calls = 0;
  std::string backup_path, passphrase, backups_folder;
  fs::path scratch;
};

BackupExtraction extraction_of(FakeBackup backup, ExtractionSeen& seen) {
  return [backup, &seen](const std::string& path, const std::string& passphrase,
                         const std::string& folder) {
    ++seen.calls;
    // The test's duration counts the extraction.
    std::this_thread::sleep_for(kExtractionTime);
    seen.backup_path = path;
    seen.passphrase = passphrase;
    seen.backups_folder = folder;
    seen.scratch = fs::path(folder) / new_verify_scratch_name();
    fs::create_directories(seen.scratch / "patients");
    if (backup.database) fs::copy_file(*backup.database, seen.scratch / kScratchDatabaseName);
    return ExtractedBackup{seen.scratch, "full", backup.schema_version, kEntries, backup.audit_key};
  };
}

BackupExtraction failing_extraction(std::function<void()> fail) {
  return [fail](const std::string&, const std::string&, const std::string&) -> ExtractedBackup {
    fail();
    throw std::logic_error("the extraction was to fail");
  };
}

struct ChecksSeen {
  int calls = 0;
  fs::path scratch;
  bool scratch_existed = false;
  std::optional<db::Key32> audit_key;
  std::uint32_t pool_connections = 0;
  bool write_refused = false;
};

constexpr char kChecksWarning[] = "a finding that is only a warning";

// Reads the database through the pool the way the real checks do, and answers `outcome`.
RestoreChecks checks_answering(std::optional<RestoreCheckPhase> outcome, ChecksSeen& seen) {
  return
      [outcome, &seen](db::Pool& pool, const fs::path& scratch, RestoreVerificationReport& report,
                       const std::optional<db::Key32>& audit_key) {
        ++seen.calls;
        seen.scratch = scratch;
        seen.scratch_existed = fs::is_directory(scratch / "patients");
        seen.audit_key = audit_key;
        seen.pool_connections = pool.options().max_connections;
        db::Connection c = pool.acquire();
        report.integrity_ok = c.query_one<std::string>("PRAGMA integrity_check") == "ok";
        report.row_counts["patients"] = c.query_one<std::int64_t>("SELECT COUNT(*) FROM patients");
        try {
          c.execute("DELETE FROM patients");
        } catch (const AppError&) {
          seen.write_refused = true;
        }
        report.warnings.emplace_back(kChecksWarning);
        return outcome;
      };
}

struct Outcome {
  std::optional<RestoreVerificationReport> report;
  std::optional<AppError> error;
};

Outcome run_test(const BackupFiles& files, const RestoreTestSteps& steps) {
  try {
    return {open_backup_database("/media/usb/clinic.kdbk", "pass phrase", files.backups().string(),
                                 steps),
            std::nullopt};
  } catch (const AppError& error) {
    return {std::nullopt, error};
  }
}

TEST(RestoreVerify, BackupsWithADatabaseAreCheckedAndJudged) {
  BackupFiles files;
  const std::string too_new(kBackupTooNewProblem);
  const std::string no_database(kBackupWithoutDatabaseProblem);
  const std::string does_not_open(kBackupDatabaseDoesNotOpenProblem);
  struct Case {
    const char* name;
    FakeBackup backup;
    bool checked;
    bool restorable;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"healthy plain copy with an audit key",
       {files.plain(), 74, audit_key_of(7)},
       true,
       true,
       {}},
      {"healthy copy in WAL mode, no audit key",
       {files.plain_wal(), 74, std::nullopt},
       true,
       true,
       {}},
      {"made by a newer version", {files.plain(), 75, std::nullopt}, true, false, {too_new}},
      {"no database", {std::nullopt, 74, std::nullopt}, false, true, {no_database}},
      {"newer and no database",
       {std::nullopt, 75, std::nullopt},
       false,
       false,
       {too_new, no_database}},
      {"damaged database", {files.damaged(), 74, std::nullopt}, false, true, {does_not_open}},
      {"database still encrypted",
       {files.encrypted(), 74, std::nullopt},
       false,
       true,
       {does_not_open}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExtractionSeen extraction;
    ChecksSeen checks;
    const auto wall_start = std::chrono::system_clock::now();
    const Outcome outcome = run_test(
        files, {extraction_of(k.backup, extraction), checks_answering(std::nullopt, checks)});
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->text();
    const RestoreVerificationReport& report = *outcome.report;

    EXPECT_EQ(extraction.calls, 1);
    EXPECT_EQ(extraction.backup_path, "/media/usb/clinic.kdbk");
    EXPECT_EQ(extraction.passphrase, "pass phrase");
    EXPECT_EQ(extraction.backups_folder, files.backups().string());
    EXPECT_TRUE(std::regex_match(extraction.scratch.filename().string(),
                                 std::regex("__kdbk_verify_[0-9a-f]{16}")));

    EXPECT_EQ(report.subject, "backup");
    EXPECT_EQ(report.problems, k.problems);
    EXPECT_EQ(report.ok, k.problems.empty());
    EXPECT_EQ(report.restorable_by_this_version, k.restorable);
    EXPECT_EQ(report.backup_kind, std::optional<std::string>("full"));
    EXPECT_EQ(report.entries, kEntries);
    EXPECT_EQ(report.schema_version, k.backup.schema_version);
    EXPECT_EQ(report.audit_chain, "not_checked");
    EXPECT_GE(report.duration_ms, static_cast<std::uint64_t>(kExtractionTime.count()));
    const auto checked_at = util::parse_utc_millis(report.checked_at);
    ASSERT_TRUE(checked_at.has_value()) << report.checked_at;
    EXPECT_LE(*checked_at, std::chrono::system_clock::now());
    EXPECT_GE(*checked_at, std::chrono::floor<std::chrono::milliseconds>(wall_start));

    EXPECT_EQ(checks.calls, k.checked ? 1 : 0);
    if (k.checked) {
      // The checks read the unpacked file through a private read-only pool of one.
      EXPECT_EQ(checks.scratch, extraction.scratch);
      EXPECT_TRUE(checks.scratch_existed);
      EXPECT_EQ(checks.audit_key, k.backup.audit_key);
      EXPECT_EQ(checks.pool_connections, 1u);
      EXPECT_TRUE(checks.write_refused);
      EXPECT_TRUE(report.integrity_ok);
      EXPECT_EQ(report.row_counts, (std::map<std::string, std::int64_t>{{"patients", kPatients}}));
      // Warnings never decide the verdict.
      EXPECT_EQ(report.warnings, std::vector<std::string>{kChecksWarning});
    } else {
      EXPECT_FALSE(report.integrity_ok);
      EXPECT_TRUE(report.row_counts.empty());
      EXPECT_TRUE(report.warnings.empty());
    }
    EXPECT_EQ(files.scratch_folders(), std::vector<std::string>{});
  }
  // The backup's file itself was only read.
  db::ConnectOptions options;
  options.file = files.plain();
  options.read_only = true;
  db::Connection c = db::Connection::open(options);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"), kPatients);
}

TEST(RestoreVerify, FailedExtractionsAreReportsExceptAWrongPassphraseOrACrash) {
  BackupFiles files;
  const std::string damaged(kBackupDamagedProblem);
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::optional<AppError> error;      // thrown instead of a report
    std::vector<std::string> problems;  // of the report otherwise
  };
  const std::vector<Case> cases = {
      {"wrong passphrase",
       [] { throw wrong_backup_passphrase_error(); },
       AppError::validation("Wrong passphrase \u2014 could not open the backup."),
       {}},
      {"the passphrase text without its detail",
       [] { throw AppError::validation("Wrong passphrase \u2014 could not open the backup."); },
       std::nullopt,
       {"the backup could not be opened: Wrong passphrase \u2014 could not open the backup."}},
      {"another validation error",
       [] { throw AppError::validation("This file is not a Keldrin backup."); },
       std::nullopt,
       {"the backup could not be opened: This file is not a Keldrin backup."}},
      {"the passphrase text in another kind",
       [] { throw AppError::crypto("Wrong passphrase \u2014 could not open the backup."); },
       std::nullopt,
       {damaged}},
      {"failed authentication",
       [] { throw AppError::crypto("aead open failed"); },
       std::nullopt,
       {damaged}},
      {"unreadable or missing file",
       [] { throw AppError::io("open backup: No such file or directory (os error 2)"); },
       std::nullopt,
       {damaged}},
      {"the worker crashed",
       [] { throw std::runtime_error("worker panicked"); },
       AppError::io("backup verification worker failed"),
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ChecksSeen checks;
    const Outcome outcome =
        run_test(files, {failing_extraction(k.fail), checks_answering(std::nullopt, checks)});
    EXPECT_EQ(checks.calls, 0);
    if (k.error) {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(*outcome.error, *k.error);
      continue;
    }
    ASSERT_TRUE(outcome.report.has_value()) << outcome.error->text();
    const RestoreVerificationReport& report = *outcome.report;
    EXPECT_EQ(report.problems, k.problems);
    EXPECT_FALSE(report.ok);
    EXPECT_FALSE(report.restorable_by_this_version);
    EXPECT_EQ(report.backup_kind, std::nullopt);
    EXPECT_EQ(report.entries, 0u);
    EXPECT_EQ(report.schema_version, 0);
    EXPECT_EQ(report.audit_chain, "not_checked");
  }
}

TEST(RestoreVerify, ChecksWithoutAConnectionGiveNoVerdict) {
  BackupFiles files;
  const std::vector<RestoreCheckPhase> phases = {RestoreCheckPhase::IntegrityCheck,
                                                 RestoreCheckPhase::Documents,
                                                 RestoreCheckPhase::AuditChain};
  for (RestoreCheckPhase phase : phases) {
    const std::string name(restore_check_phase_name(phase));
    SCOPED_TRACE(name);
    testing::LogCapture log({"keldrin_core::storage::restore_verify"});
    ExtractionSeen extraction;
    ChecksSeen checks;
    const Outcome outcome =
        run_test(files, {extraction_of({files.plain(), 74, audit_key_of(1)}, extraction),
                         checks_answering(phase, checks)});
    EXPECT_EQ(checks.calls, 1);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error,
              AppError::database(
                  "restore test not finished: the verification could not get a database connection "
                  "in time (phase " +
                  name + "); it gave no verdict"));
    const auto warnings = log.matching("restore test could not get a database connection in time");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, "warning");
    EXPECT_EQ(warnings[0].message,
              "restore test could not get a database connection in time; it gave no verdict on the "
              "backup and "
              "recorded nothing phase=" +
                  name + " attempts=3");
    EXPECT_EQ(files.scratch_folders(), std::vector<std::string>{});
  }
}

TEST(RestoreVerify, PhaseNamesAndTexts) {
  const std::vector<std::pair<RestoreCheckPhase, std::string>> phases = {
      {RestoreCheckPhase::SchemaVersion, "schema_version"},
      {RestoreCheckPhase::IntegrityCheck, "integrity_check"},
      {RestoreCheckPhase::ForeignKeyCheck, "foreign_key_check"},
      {RestoreCheckPhase::RowCounts, "row_counts"},
      {RestoreCheckPhase::Documents, "documents"},
      {RestoreCheckPhase::LibraryDocuments, "library_documents"},
      {RestoreCheckPhase::TagTotals, "tag_totals"},
      {RestoreCheckPhase::AuditChain, "audit_chain"},
  };
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const auto& [phase, name] = phases[i];
    EXPECT_EQ(static_cast<std::size_t>(phase), i);
    EXPECT_EQ(restore_check_phase_name(phase), name);
    EXPECT_EQ(restore_check_phase_text(phase),
              "the verification could not get a database connection in time (phase " + name +
                  "); it gave no verdict");
  }
}

TEST(RestoreVerify, ScratchFolderGoesEvenWhenTheChecksThrowAndStaysOnlyWhenItResists) {
  BackupFiles files;
  {
    ExtractionSeen extraction;
    RestoreChecks throwing =
        [](db::Pool&, const fs::path&, RestoreVerificationReport&,
           const std::optional<db::Key32>&) -> std::optional<RestoreCheckPhase> {
      throw AppError::database("unexpected");
    };
    const Outcome outcome =
        run_test(files, {extraction_of({files.plain(), 74, std::nullopt}, extraction), throwing});
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error, AppError::database("unexpected"));
    EXPECT_EQ(files.scratch_folders(), std::vector<std::string>{});
  }
  {
    // Every deletion attempt fails: the verdict is returned all the same and the folder stays
    // for the sweep.
    ExtractionSeen extraction;
    ChecksSeen checks;
    platform::ScopedFsFaults faults(platform::FsOp::Remove, 5);
    const Outcome outcome =
        run_test(files, {extraction_of({files.plain(), 74, std::nullopt}, extraction),
                         checks_answering(std::nullopt, checks)});
    ASSERT_TRUE(outcome.report.has_value());
    EXPECT_TRUE(outcome.report->ok);
    EXPECT_EQ(files.scratch_folders(),
              std::vector<std::string>{extraction.scratch.filename().string()});
  }
}

TEST(RestoreVerify, ScratchNamesAreFreshAndWellFormed) {
  const std::string first = new_verify_scratch_name();
  const std::string second = new_verify_scratch_name();
  EXPECT_TRUE(std::regex_match(first, std::regex("__kdbk_verify_[0-9a-f]{16}"))) << first;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace keldrin::storage
