// Opening the vault: a new encrypted vault, conversion of a plaintext database, recovery
// through the open, refusals with their exact texts, and the steps after the migrations.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <thread>

#include "db/migrations/embedded_migrations.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/at_rest.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/service/open_vault.hpp"
#include "keldrin/core/taxonomy/tag_stats_recount.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using platform::FsOp;
using platform::ScopedFsFaults;

std::string file_head(const std::filesystem::path& path, std::size_t n = 16) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

const std::string kPlainHeader("SQLite format 3\0", 16);

// A plain SQLite database with rows; with keep_wal the last rows live only in the -wal file.
void make_plaintext_database(const std::filesystem::path& path, int rows) {
  std::filesystem::create_directories(path.parent_path());
  Connection c = Connection::open(database_connect_options(path, std::nullopt, false));
  c.execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  for (int i = 0; i < rows; ++i)
    c.execute("INSERT INTO notes (body) VALUES (?)", "note " + std::to_string(i));
}

std::int64_t count_notes(Pool& pool) {
  return pool.acquire().query_one<std::int64_t>("SELECT count(*) FROM notes");
}

class DbOpen : public ::testing::Test {
 protected:
  testing::TempDir root_{"keldrin-open"};
  testing::ScopedEnv seal_{"KELDRIN_SEAL_DIR", (root_ / "seal").string()};
  std::filesystem::path db_ = root_ / "data" / "db" / "keldrin.db";
  Key32 key_ = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return Key32(bytes);
  }();

  OpenDatabaseOptions options(bool with_key = true) const {
    OpenDatabaseOptions o;
    o.file = db_;
    if (with_key) o.key = key_;
    return o;
  }
};

TEST(DbVault, NewVaultIsEncryptedAndMigratedToTheLastVersion) {
  testing::TempVault vault;
  EXPECT_NE(file_head(vault.database_path()), kPlainHeader);
  EXPECT_EQ(file_head(vault.database_path()).size(), 16u);

  Connection c = vault.pool()->acquire();
  Statement rows = c.prepare(
      "SELECT version, description, success, checksum, execution_time FROM _schema_migrations "
      "ORDER BY version");
  const auto scripts = embedded_migrations();
  ASSERT_EQ(scripts.size(), 74u);
  for (const auto& script : scripts) {
    ASSERT_TRUE(rows.step()) << script.version;
    EXPECT_EQ(rows.column<std::int64_t>(0), script.version);
    EXPECT_EQ(rows.column<std::string>(1), script.description);
    EXPECT_EQ(rows.column<bool>(2), true);
    const Checksum expected = sha384(script.sql);
    EXPECT_EQ(rows.column<std::vector<std::uint8_t>>(3),
              std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_GE(rows.column<std::int64_t>(4), 0);
  }
  EXPECT_FALSE(rows.step());
  EXPECT_EQ(MIGRATOR().highest_version(), 74);
  EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA synchronous"), 2);
  EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA cache_size"), -65536);
  EXPECT_FALSE(c.query_one<std::string>("PRAGMA cipher_version").empty());
  for (const char* suffix : {".enc-tmp", ".migrating-old"}) {
    EXPECT_FALSE(std::filesystem::exists(path_with_suffix(vault.database_path(), suffix)))
        << suffix;
  }
  // The key opens it again, and only the key does.
  vault.close();
  EXPECT_EQ(
      vault.open()->acquire().query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"),
      74);
}

TEST_F(DbOpen, PlaintextDatabaseIsConvertedInPlaceKeepingItsRows) {
  // The source keeps its newest rows in the write-ahead log: a second connection holds the
  // file open with checkpoints off, and the files are copied as they lie on disk.
  const auto source = root_ / "source" / "keldrin.db";
  make_plaintext_database(source, 300);
  {
    Connection writer = Connection::open(database_connect_options(source, std::nullopt, false));
    writer.execute_batch("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 50; ++i) writer.execute("INSERT INTO notes (body) VALUES ('in the log')");
    std::filesystem::create_directories(db_.parent_path());
    std::filesystem::copy_file(source, db_);
    std::filesystem::copy_file(path_with_suffix(source, "-wal"), path_with_suffix(db_, "-wal"));
  }
  ASSERT_EQ(file_head(db_), kPlainHeader);

  auto pool = open_database(options());
  EXPECT_EQ(count_notes(*pool), 350);
  EXPECT_NE(file_head(db_), kPlainHeader);
  EXPECT_EQ(pool->acquire().query_one<std::int64_t>("SELECT MAX(version) FROM _schema_migrations"),
            74);
  for (const char* suffix : {".enc-tmp", ".migrating-old"}) {
    EXPECT_FALSE(std::filesystem::exists(path_with_suffix(db_, suffix))) << suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(path_with_suffix(db_, ".migrating-lock")));
  pool.reset();
  // Without the key the converted file is not a database.
  try {
    open_database(options(false));
    FAIL();
  } catch (const AppError& error) {
    EXPECT_TRUE(is_not_a_database_error(error)) << error.message();
  }
}

TEST_F(DbOpen, WithoutAKeyAPlaintextFileOpensUnchanged) {
  make_plaintext_database(db_, 3);
  auto pool = open_database(options(false));
  EXPECT_EQ(count_notes(*pool), 3);
  EXPECT_EQ(file_head(db_), kPlainHeader);
  for (const char* suffix : {".migrating-lock", ".enc-tmp", ".migrating-old"}) {
    EXPECT_FALSE(std::filesystem::exists(path_with_suffix(db_, suffix))) << suffix;
  }
}

TEST_F(DbOpen, EmptyFileWithAKeyBecomesAnEncryptedDatabase) {
  std::filesystem::create_directories(db_.parent_path());
  std::ofstream(db_).close();
  auto pool = open_database(options());
  EXPECT_EQ(pool->acquire().query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"), 74);
  EXPECT_NE(file_head(db_), kPlainHeader);
}

TEST_F(DbOpen, WrongKeyIsACryptoErrorAndSqlcipherWritesNothingToStderr) {
  open_database(options()).reset();
  std::array<std::uint8_t, 32> other{};
  other.fill(0x42);
  OpenDatabaseOptions wrong = options();
  wrong.key = Key32(other);
  ::testing::internal::CaptureStderr();
  try {
    open_database(wrong);
    ADD_FAILURE() << "opened with the wrong key";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::CryptoError);
    EXPECT_TRUE(error.message().starts_with(
        "the database could not be opened with the configured key (wrong key or the file is not a "
        "valid database): "))
        << error.message();
    EXPECT_EQ(error.message().find(raw_key_literal(key_).substr(3, 64)), std::string::npos);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("hmac"), std::string::npos) << err;
  EXPECT_EQ(err.find("decrypt"), std::string::npos) << err;
}

TEST_F(DbOpen, ExistingOnlyNeverCreatesAClinic) {
  OpenDatabaseOptions o = options();
  o.existing_only = true;
  try {
    open_database(o);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    EXPECT_EQ(
        error.message(),
        "there is no Keldrin database at: <redacted> \u2014 this program opens an existing clinic "
        "and never creates one. Check that this is the data folder you meant. If it is, start "
        "the Keldrin desktop app first: it repairs a database left displaced by an interrupted "
        "key change, which this program deliberately does not do. Restore from a backup only "
        "if that does not bring the clinic back.");
  }
  EXPECT_FALSE(std::filesystem::exists(db_));
  for (const char* suffix : {"-wal", "-shm", ".enc-tmp", ".migrating-old"}) {
    EXPECT_FALSE(std::filesystem::exists(path_with_suffix(db_, suffix))) << suffix;
  }
  open_database(options()).reset();
  EXPECT_EQ(open_database(o)->acquire().query_one<std::int64_t>(
                "SELECT MAX(version) FROM _schema_migrations"),
            74);
}

TEST_F(DbOpen, DatabaseFromANewerProgramIsRefusedUntouched) {
  open_database(options()).reset();
  struct Case {
    std::int64_t highest;
    bool refused;
  };
  for (const Case& c : {Case{75, true}, Case{74, false}}) {
    SCOPED_TRACE(c.highest);
    {
      auto pool = open_database(options());
      Connection conn = pool->acquire();
      conn.execute_batch(
          "DELETE FROM _schema_migrations WHERE version > 72; DROP TABLE IF EXISTS "
          "external_links;");
      if (c.highest == 75) {
        conn.execute(
            "INSERT INTO _schema_migrations (version, description, success, checksum, "
            "execution_time) "
            "VALUES (75, 'future', TRUE, x'00', 0)");
      }
    }
    try {
      auto pool = open_database(options());
      EXPECT_FALSE(c.refused);
      // 73 and 74 were missing and have been applied again.
      EXPECT_EQ(pool->acquire().query_one<std::int64_t>(
                    "SELECT count(*) FROM sqlite_master WHERE name = 'external_links'"),
                1);
    } catch (const AppError& error) {
      EXPECT_TRUE(c.refused) << error.message();
      EXPECT_EQ(error, AppError::database(schema_too_new_message(75, 74)));
      // No migration ran: 73's table is still missing.
      Connection check = Connection::open(database_connect_options(db_, key_, true));
      EXPECT_EQ(check.query_one<std::int64_t>(
                    "SELECT count(*) FROM sqlite_master WHERE name = 'external_links'"),
                0);
      check.execute("DELETE FROM _schema_migrations WHERE version = 75");
    }
  }
}

TEST_F(DbOpen, StaleChecksumsAreReconciledAndOthersRefused) {
  open_database(options()).reset();
  const auto compiled = [](std::int64_t version) {
    for (const auto& m : MIGRATOR().migrations()) {
      if (m.version == version) return hex_lower(m.checksum);
    }
    return std::string();
  };
  const std::string foreign(96, 'e');
  struct Case {
    std::int64_t version;
    std::string stored_hex;
    bool reconciled;
  };
  const std::vector<Case> cases = {
      {6, std::string(RECONCILABLE_STALE_CHECKSUMS[0].checksum_hex), true},
      {6, std::string(RECONCILABLE_STALE_CHECKSUMS[1].checksum_hex), true},
      {26, std::string(RECONCILABLE_STALE_CHECKSUMS[2].checksum_hex), true},
      {52, std::string(RECONCILABLE_STALE_CHECKSUMS[4].checksum_hex), true},
      {5, foreign, false},
      {26, std::string(RECONCILABLE_STALE_CHECKSUMS[3].checksum_hex), false},  // 37's value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.stored_hex.substr(0, 8));
    {
      Connection conn = Connection::open(database_connect_options(db_, key_, true));
      conn.execute("UPDATE _schema_migrations SET checksum = unhex(?) WHERE version = ?",
                   c.stored_hex, c.version);
    }
    testing::LogCapture logs({"keldrin_core::db::open"});
    try {
      open_database(options()).reset();
      EXPECT_TRUE(c.reconciled);
      const auto warnings = logs.matching("reconciling migration checksum");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, "warning");
      EXPECT_NE(warnings[0].message.find("version=" + std::to_string(c.version)),
                std::string::npos);
    } catch (const AppError& error) {
      EXPECT_FALSE(c.reconciled) << error.message();
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      const std::string& m = error.message();
      EXPECT_TRUE(m.starts_with("database migration " + std::to_string(c.version) +
                                " does not match this version of Keldrin. The recorded checksum (" +
                                c.stored_hex + ")"))
          << m;
      EXPECT_TRUE(m.ends_with("(expected " + compiled(c.version) + ")")) << m;
    }
    Connection conn = Connection::open(database_connect_options(db_, key_, true));
    const std::string now = hex_lower(conn.query_one<std::vector<std::uint8_t>>(
        "SELECT checksum FROM _schema_migrations WHERE version = ?", c.version));
    EXPECT_EQ(now, c.reconciled ? compiled(c.version) : c.stored_hex);
    conn.execute("UPDATE _schema_migrations SET checksum = unhex(?) WHERE version = ?",
                 compiled(c.version), c.version);
  }
}

TEST_F(DbOpen, FolderNamesThatLookLikeUriPartsOpenTheNamedFile) {
  for (const char* folder : {"a?mode=memory&cache=shared", "file:b?vfs=unix-none", "c%3Fd"}) {
    SCOPED_TRACE(folder);
    OpenDatabaseOptions o = options();
    o.file = root_ / folder / "db" / "keldrin.db";
    std::filesystem::create_directories(o.file.parent_path());
    {
      auto pool = open_database(o);
      pool->acquire().execute_batch("CREATE TABLE marker (x); INSERT INTO marker VALUES (42);");
    }
    ASSERT_TRUE(std::filesystem::exists(o.file));
    EXPECT_NE(file_head(o.file), kPlainHeader);
    auto again = open_database(o);
    EXPECT_EQ(again->acquire().query_one<std::int64_t>("SELECT x FROM marker"), 42);
  }
  // Nothing was created under the names a cut URI would have given.
  EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "b"));
}

TEST_F(DbOpen, InterruptedSwapIsRecoveredAndConvertedAtTheNextOpen) {
  make_plaintext_database(path_with_suffix(db_, ".migrating-old"), 25);
  {
    std::ofstream junk(path_with_suffix(db_, ".enc-tmp"), std::ios::binary);
    junk << std::string(8192, '\x11');
  }
  auto pool = open_database(options());
  EXPECT_EQ(count_notes(*pool), 25);
  EXPECT_NE(file_head(db_), kPlainHeader);
  EXPECT_FALSE(std::filesystem::exists(path_with_suffix(db_, ".migrating-old")));
  EXPECT_FALSE(std::filesystem::exists(path_with_suffix(db_, ".enc-tmp")));
}

TEST_F(DbOpen, PlaintextCopyThatCannotBeDeletedIsDeletedByALaterOpen) {
  open_database(options()).reset();
  make_plaintext_database(path_with_suffix(db_, ".migrating-old"), 5);
  {
    testing::LogCapture logs({"keldrin_core::db::at_rest"});
    ScopedFsFaults held(FsOp::Remove, 10);
    open_database(options()).reset();
    EXPECT_EQ(logs.matching("At-rest migration plaintext-copy cleanup failed: <redacted>").size(),
              1u);
  }
  EXPECT_TRUE(std::filesystem::exists(path_with_suffix(db_, ".migrating-old")));
  open_database(options()).reset();
  EXPECT_FALSE(std::filesystem::exists(path_with_suffix(db_, ".migrating-old")));
}

TEST_F(DbOpen, RecountMarkerSwitchesTheStoredCountsOff) {
  open_database(options()).reset();
  const auto marker = tag_stats_recount_marker(db_);
  EXPECT_EQ(marker, path_with_suffix(db_, ".tag-stats-recount"));
  struct Case {
    bool undeletable;  // a folder under the marker's name cannot be unlinked
    bool marker_stays;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.undeletable);
    {
      Connection conn = Connection::open(database_connect_options(db_, key_, true));
      conn.execute("UPDATE tag_stats_state SET valid = 1 WHERE id = 1");
    }
    if (c.undeletable) {
      std::filesystem::create_directories(marker / "held");
    } else {
      std::ofstream(marker).close();
    }
    testing::LogCapture logs({"keldrin_core::taxonomy::tag_stats"});
    auto pool = service::open_vault_database(options());
    EXPECT_EQ(
        pool->acquire().query_one<std::int64_t>("SELECT valid FROM tag_stats_state WHERE id = 1"),
        0);
    EXPECT_EQ(
        logs.matching("tag search totals: the database was swapped in by a restore; the stored "
                      "counts are switched off until they are recounted")
            .size(),
        1u);
    EXPECT_EQ(std::filesystem::exists(marker), c.marker_stays);
    const auto errors = logs.matching(
        "tag search totals: the recount marker (<database file>.tag-stats-recount) could not be "
        "removed");
    ASSERT_EQ(errors.size(), c.marker_stays ? 1u : 0u);
    if (c.marker_stays) {
      EXPECT_EQ(errors[0].level, "error");
      EXPECT_TRUE(errors[0].message.ends_with(std::string("error_kind=") +
                                              app_error_kind(AppError::io("x"))))
          << errors[0].message;
    }
    std::filesystem::remove_all(marker);
  }
}

TEST_F(DbOpen, StepsAfterTheMigrationsRunInOrderAndAFailingStepFailsTheOpen) {
  struct Case {
    const char* what;
    bool second_fails;
    std::vector<std::string> ran;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"every step runs, in order, on the migrated database",
       false,
       {"first", "second", "third"},
       "ok"},
      {"a failing step ends the open", true, {"first", "second"}, "IoError: step failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ran;
    const auto step = [&](std::string name, bool fails) -> OpenStep {
      return [&ran, name, fails, this](const std::shared_ptr<Pool>& pool,
                                       const std::filesystem::path& database) {
        EXPECT_EQ(database, std::filesystem::absolute(db_));
        EXPECT_EQ(
            pool->acquire().query_one<std::int64_t>("SELECT MAX(version) FROM _schema_migrations"),
            MIGRATOR().highest_version());
        ran.push_back(name);
        if (fails) throw AppError::io("step failed");
      };
    };
    OpenDatabaseOptions o = options();
    o.after_migrations = {step("first", false), step("second", c.second_fails),
                          step("third", false)};
    EXPECT_EQ(testing::outcome([&] { open_database(o).reset(); }), c.outcome);
    EXPECT_EQ(ran, c.ran);
  }
}

TEST_F(DbOpen, NameKeyBackfillOutcomeIsLoggedAndNeverStopsTheOpen) {
  struct Case {
    std::function<std::uint64_t(const std::shared_ptr<Pool>&)> backfill;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {[](const std::shared_ptr<Pool>& pool) -> std::uint64_t {
         // The pool is open and migrated when the backfill runs.
         return static_cast<std::uint64_t>(
             pool->acquire().query_one<std::int64_t>(
                 "SELECT count(*) FROM patients WHERE name_key IS NULL") +
             3);
       },
       "patient name keys backfilled filled=3"},
      {[](const std::shared_ptr<Pool>&) -> std::uint64_t {
         throw AppError::database("disk I/O error");
       },
       std::string("patient name-key backfill did not complete; it resumes on demand class=") +
           app_error_kind(AppError::database("x"))},
      {[](const std::shared_ptr<Pool>&) -> std::uint64_t { return 0; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    testing::LogCapture logs({"keldrin_core::db::patient_repository"});
    OpenDatabaseOptions o = options();
    o.after_migrations = {patient_repository::name_key_open_step(c.backfill)};
    EXPECT_NO_THROW(open_database(o).reset());
    const auto lines = logs.matching("patient name");
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.logged);
    }
  }
}

TEST_F(DbOpen, DefaultNameKeyBackfillFillsMissingKeys) {
  {
    auto pool = open_database(options());
    pool->acquire().execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES ('p1', 'Müller', "
        "'Zoë', '1990-01-01')");
  }
  testing::LogCapture logs({"keldrin_core::db::patient_repository"});
  auto pool = service::open_vault_database(options());
  EXPECT_EQ(pool->acquire().query_one<std::string>("SELECT name_key FROM patients WHERE id = 'p1'"),
            "muller zoe");
  EXPECT_EQ(logs.matching("patient name keys backfilled filled=1").size(), 1u);
}

TEST_F(DbOpen, TheKeyNeverReachesALogOrATrace) {
  make_plaintext_database(db_, 2);
  testing::LogCapture logs({"keldrin_core::db::trace", "keldrin_core::db::open",
                            "keldrin_core::db::pool", "keldrin_core::db::at_rest",
                            "keldrin_core::db::migrate"});
  OpenDatabaseOptions o = options();
  o.trace_statements = true;
  {
    auto pool = open_database(o);
    Connection c = pool->acquire();
    c.execute("INSERT INTO notes (body) VALUES (?)", "bound value");
  }
  const std::string text = logs.all_text();
  // The trace is on and shows statements, but never the key nor bound values.
  EXPECT_NE(text.find("SELECT count(*) FROM sqlite_master"), std::string::npos);
  EXPECT_NE(text.find("INSERT INTO notes (body) VALUES (?)"), std::string::npos);
  // The conversion's statements were traced too, all but the one that carries the key.
  EXPECT_NE(text.find("SELECT sqlcipher_export('encrypted')"), std::string::npos);
  EXPECT_EQ(text.find("bound value"), std::string::npos);
  const std::string hex = raw_key_literal(key_).substr(3, 64);
  EXPECT_EQ(text.find(hex), std::string::npos);
  EXPECT_EQ(text.find(hex.substr(0, 16)), std::string::npos);
}

TEST_F(DbOpen, TwoProcessesOpeningOnePlaintextDatabaseConvertItOnce) {
  make_plaintext_database(db_, 200);
  std::vector<pid_t> children;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);
      int status = 3;
      try {
        auto pool = open_database(options());
        status = count_notes(*pool) == 200 ? 0 : 2;
      } catch (const AppError&) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_NE(file_head(db_), kPlainHeader);
  auto pool = open_database(options());
  EXPECT_EQ(count_notes(*pool), 200);
  EXPECT_EQ(pool->acquire().query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"), 74);
}

TEST_F(DbOpen, LockHeldWhileTheFileStaysPlaintextGivesUpAfterTheWaitBudget) {
  // Thirty seconds unless a caller says otherwise; the test waits a fraction of a second.
  EXPECT_EQ(OpenDatabaseOptions{}.conversion_wait, std::chrono::seconds(30));
  OpenDatabaseOptions waiting = options();
  waiting.conversion_wait = std::chrono::milliseconds(150);
  make_plaintext_database(db_, 1);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = migrating_lock(db_);
    char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const auto start = std::chrono::steady_clock::now();
  try {
    open_database(waiting);
    ADD_FAILURE() << "opened while another process held the conversion lock";
  } catch (const AppError& error) {
    EXPECT_EQ(error,
              AppError::io(
                  "another process is migrating the database to encrypted; please retry shortly"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, waiting.conversion_wait);
  (void)::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(file_head(db_), kPlainHeader);
}

TEST_F(DbOpen, TwoThreadsOpeningOneNewVaultBothSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      try {
        open_database(options()).reset();
      } catch (const AppError& error) {
        ADD_FAILURE() << error.message();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto pool = open_database(options());
  EXPECT_EQ(pool->acquire().query_one<std::int64_t>("SELECT count(*) FROM _schema_migrations"), 74);
}

}  // namespace
}  // namespace keldrin::db
