#include "keldrin/core/db/database_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/util/database_counters.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace std::chrono_literals;

constexpr char kLogger[] = "keldrin_core::db::database_error";

constexpr char kBusySentence[] =
    "database lock wait gave up (SQLITE_BUSY): the write lock stayed taken for the whole wait "
    "budget";
constexpr char kLockedSentence[] =
    "database access refused at once (SQLITE_LOCKED): a table was locked inside the same "
    "connection; no lock wait";

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  BusyWarningThrottle::Clock reader() {
    return [this] { return now; };
  }
};

std::string warning(std::string_view sentence, std::string_view site, int code,
                    std::uint64_t suppressed) {
  return std::string(sentence) + " site=" + std::string(site) + " code=" + std::to_string(code) +
         " suppressed=" + std::to_string(suppressed);
}

TEST(MapDatabaseError, BusyAndLockedCodesWarnWithTheirSentenceAndKeepTheMessage) {
  struct Case {
    int code;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {5, kBusySentence},
      {517,
       "database write refused at once (SQLITE_BUSY_SNAPSHOT): its transaction had read data "
       "another connection "
       "has changed since; no lock wait"},
      {261,
       "database access refused (SQLITE_BUSY_RECOVERY): another connection was recovering the "
       "write-ahead log"},
      {6, kLockedSentence},
      {773,
       "database lock wait gave up (SQLITE_BUSY_TIMEOUT): a blocking wait for a file lock ran out "
       "of time"},
      {262,
       "database access refused at once (SQLITE_LOCKED_SHAREDCACHE): another connection of the "
       "shared cache held a "
       "table lock; no lock wait"},
      {518,
       "database access refused at once (SQLITE_LOCKED_VTAB): a virtual table was locked; no lock "
       "wait"},
      // Extended forms SQLite may add later still warn, under their primary code.
      {5 | (9 << 8),
       "database access refused (SQLITE_BUSY, unlisted extended code): another connection held a "
       "lock"},
      {6 | (9 << 8),
       "database access refused at once (SQLITE_LOCKED, unlisted extended code): a lock was held "
       "inside the same "
       "connection; no lock wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ManualClock clock;
    BusyWarningThrottle throttle(clock.reader());
    // A step prefix in front of the database text stays where it is, and the code with it.
    const AppError failure =
        AppError::database("Migration error: " + database_error_text(c.code, "database is locked"))
            .with_details_of(database_error(c.code, "database is locked"));
    testing::LogCapture log({kLogger});

    const AppError mapped = map_database_error(failure, "tests::site", throttle);

    EXPECT_EQ(mapped.kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(mapped.message(), failure.message());
    EXPECT_EQ(mapped.sqlite_code(), c.code);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "warning");
    EXPECT_EQ(lines[0].message, warning(c.sentence, "tests::site", c.code, 0));
  }
}

TEST(MapDatabaseError, OtherFailuresPassWithoutAWarning) {
  const std::vector<AppError> cases = {
      database_error(2067, "UNIQUE constraint failed: patients.id"),
      database_error(787, "FOREIGN KEY constraint failed"),
      database_error(1, "no such table: nowhere"),
      // 5 and 6 inside another code's number are not busy: only the low byte counts.
      database_error(1 | (5 << 8), "some other failure"),
      AppError::database(std::string(kPoolTimeoutText)),
      AppError::database("patient row: column id is NULL"),
      AppError::not_found("Patient not found: 6f1c1a4e-0000-4000-8000-000000000001"),
      AppError::conflict("Patient was modified by another session. Please reload and try again."),
      AppError::validation("Invalid UUID: invalid length"),
  };
  ManualClock clock;
  BusyWarningThrottle throttle(clock.reader());
  testing::LogCapture log({kLogger});
  for (const AppError& failure : cases) {
    SCOPED_TRACE(failure.diagnostic());
    const AppError mapped = map_database_error(failure, "tests::site", throttle);
    EXPECT_EQ(mapped, failure);
  }
  EXPECT_EQ(log.all_text(), "");
}

TEST(MapDatabaseError, OneWarningPerSiteInSixtySecondsTheRestCounted) {
  ManualClock clock;
  BusyWarningThrottle throttle(clock.reader());
  testing::LogCapture log({kLogger});
  const AppError busy = database_error(5, "database is locked");
  const AppError locked = database_error(6, "database table is locked");
  const auto start = clock.now;

  struct Call {
    std::chrono::milliseconds at;
    const AppError* failure;
    std::string site;
    std::string expected_warning;  // empty: held back
  };
  const std::vector<Call> calls = {
      {0ms, &busy, "repo::a", warning(kBusySentence, "repo::a", 5, 0)},
      {10s, &busy, "repo::a", ""},
      // The window is per site, not per kind.
      {20s, &locked, "repo::a", ""},
      {30s, &busy, "repo::b", warning(kBusySentence, "repo::b", 5, 0)},
      {59'999ms, &busy, "repo::a", ""},
      {60s, &locked, "repo::a", warning(kLockedSentence, "repo::a", 6, 3)},
      {61s, &busy, "repo::a", ""},
      // repo::b's own window started at 30 s.
      {89s, &busy, "repo::b", ""},
      {90s, &busy, "repo::b", warning(kBusySentence, "repo::b", 5, 1)},
      {121s, &busy, "repo::a", warning(kBusySentence, "repo::a", 5, 1)},
  };
  std::size_t seen = 0;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.site + " at " + std::to_string(call.at.count()) + " ms");
    clock.now = start + call.at;
    const AppError mapped = map_database_error(*call.failure, call.site, throttle);
    EXPECT_EQ(mapped, *call.failure);
    const auto lines = log.lines();
    if (call.expected_warning.empty()) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_EQ(lines.back().message, call.expected_warning);
      seen = lines.size();
    }
  }
}

TEST(MapDatabaseError, OnlyTheOutermostSiteConvertsAndOtherKindsPassUnchanged) {
  process_busy_warning_throttle().reset();
  testing::LogCapture log({kLogger});

  EXPECT_EQ(with_database_site("tests::value", [] { return 42; }), 42);

  try {
    with_database_site("tests::outer", [] {
      with_database_site("tests::inner", [] { throw database_error(5, "database is locked"); });
    });
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const AppError& e) {
    EXPECT_EQ(e, database_error(5, "database is locked"));
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, warning(kBusySentence, "tests::outer", 5, 0));

  const AppError named =
      AppError::not_found("Patient not found: 6f1c1a4e-0000-4000-8000-000000000001");
  try {
    with_database_site("tests::named", [&] { throw named; });
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const AppError& e) {
    EXPECT_EQ(e, named);
  }
  EXPECT_EQ(log.lines().size(), 1u);
}

// A patient created while another connection holds the write lock: the wait runs out, the
// caller gets the database's own busy text, the site is named once in the log, the process
// counter moves by one and nothing is written.
TEST(MapDatabaseError, APatientWriteBehindAHeldLockFailsWithOneWarningNamingItsSite) {
  testing::TempVault vault;
  PoolOptions short_wait = vault_pool_options(1);
  short_wait.after_connect = [](Connection& c) { install_busy_handler(c, 30ms); };
  auto waiter =
      Pool::open(database_connect_options(vault.database_path(), vault.key(), true), short_wait);
  process_busy_warning_throttle().reset();
  testing::LogCapture log({kLogger});

  records::CreatePatientRequest request;
  request.last_name = "Lock";
  request.first_name = "Held";
  request.date_of_birth = "1990-01-01";
  const std::uint64_t busy_before = util::busy_error_count();
  {
    Connection holder = vault.pool()->acquire();
    holder.execute_batch("BEGIN IMMEDIATE");
    try {
      patient_repository::create(waiter, request);
      ADD_FAILURE() << "the insert went through a held write lock";
    } catch (const AppError& e) {
      EXPECT_EQ(e, database_error(5, "database is locked"));
    }
    // Reads are not blocked, and the repository's own answers are not converted.
    const std::string missing = "6f1c1a4e-0000-4000-8000-000000000001";
    try {
      patient_repository::get(waiter, missing);
      ADD_FAILURE() << "a missing patient was found";
    } catch (const AppError& e) {
      EXPECT_EQ(e, AppError::not_found("Patient not found: " + missing));
    }
    holder.execute_batch("ROLLBACK");
  }
  EXPECT_EQ(util::busy_error_count(), busy_before + 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warning");
  EXPECT_EQ(lines[0].message, warning(kBusySentence, "patient_repository::create", 5, 0));
  EXPECT_EQ(vault.pool()->acquire().query_one<std::int64_t>("SELECT COUNT(*) FROM patients"), 0);
}

// Writes of other modules behind a held lock. Each call runs through inner sites (the
// document insert inside its transaction, the version bump inside the tag assignment, the
// appender inside the audit entry); the one warning names the operation the caller asked
// for, and nothing reaches the tables.
TEST(MapDatabaseError, NestedWritesBehindAHeldLockWarnOnceNamingTheOutermostSite) {
  testing::TempVault vault;
  PoolOptions short_wait = vault_pool_options(1);
  short_wait.after_connect = [](Connection& c) { install_busy_handler(c, 30ms); };
  auto waiter =
      Pool::open(database_connect_options(vault.database_path(), vault.key(), true), short_wait);
  process_busy_warning_throttle().reset();
  testing::LogCapture log({kLogger});

  NewDocument document;
  document.patient_id = "6f1c1a4e-0000-4000-8000-000000000001";
  document.original_filename = "scan.png";
  document.stored_filename = "scan.png";
  document.file_type = "png";
  document.mime_type = "image/png";
  document.document_date = "2024-01-01T00:00:00.000Z";
  document.import_date = "2024-01-01T00:00:00.000Z";
  const std::vector<std::string> tag_ids = {"6f1c1a4e-0000-4000-8000-000000000002"};
  audit::NewAuditEntry entry;
  entry.action = "login";
  entry.entity_type = "session";

  struct Case {
    std::string site;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"document_repository::create_with_new_id",
       [&] { document_repository::create_with_new_id(waiter, document); }},
      {"tag_repository::assign_document_tags",
       [&] {
         tag_repository::assign_document_tags(*waiter, "6f1c1a4e-0000-4000-8000-000000000003",
                                              tag_ids, 0);
       }},
      {"audit::log_action", [&] { audit::log_action(*waiter, entry); }},
  };
  const auto row_counts = [&] {
    Connection reader = vault.pool()->acquire();
    return std::vector<std::int64_t>{
        reader.query_one<std::int64_t>("SELECT COUNT(*) FROM documents"),
        reader.query_one<std::int64_t>("SELECT COUNT(*) FROM document_tags"),
        reader.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log")};
  };
  const std::vector<std::int64_t> rows_before = row_counts();

  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const std::uint64_t busy_before = util::busy_error_count();
    {
      Connection holder = vault.pool()->acquire();
      holder.execute_batch("BEGIN IMMEDIATE");
      try {
        c.call();
        ADD_FAILURE() << "the write went through a held write lock";
      } catch (const AppError& e) {
        EXPECT_EQ(e, database_error(5, "database is locked"));
      }
      holder.execute_batch("ROLLBACK");
    }
    EXPECT_EQ(util::busy_error_count(), busy_before + 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), seen + 1);
    EXPECT_EQ(lines.back().level, "warning");
    EXPECT_EQ(lines.back().message, warning(kBusySentence, c.site, 5, 0));
    seen = lines.size();
  }
  EXPECT_EQ(row_counts(), rows_before);
}

}  // namespace
}  // namespace keldrin::db
