#include "keldrin/core/auth/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_test_helpers.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using authtest::audit_rows;
using authtest::AuditRow;
using authtest::scalar;
using namespace std::chrono_literals;

class AuthSessions : public ::testing::Test {
 protected:
  void SetUp() override { user_ = authtest::add_user(pool(), "lena", "right-password"); }

  db::Pool& pool() { return *vault_.pool(); }

  // Inserts a row for `token` with times relative to the clock's now.
  void insert(const std::string& token, std::optional<std::int64_t> idle_secs,
              std::chrono::milliseconds created,
              std::optional<std::chrono::milliseconds> last_activity,
              std::optional<std::string> expires_at = std::nullopt) {
    db::Connection connection = pool().acquire();
    connection.execute(
        "INSERT INTO sessions (token, user_id, username, role, created_at, expires_at, "
        "last_activity, idle_secs) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        session_token_digest(token), user_.id, user_.username, user_.role, clock_.text(created),
        expires_at.value_or(idle_secs == -1 ? std::string(kNoHardEnd) : clock_.text(created + 12h)),
        last_activity ? std::optional<std::string>(clock_.text(*last_activity)) : std::nullopt,
        idle_secs);
  }

  std::optional<SessionIdentity> check(const std::string& token, bool peek = false) {
    return validate(pool(), token, SessionPolicy{}, &buffer_, peek, clock_.clock());
  }

  bool row_exists(const std::string& token) {
    db::Connection connection = pool().acquire();
    return connection.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sessions WHERE token = ?)",
                                      session_token_digest(token));
  }

  std::optional<std::string> stored_activity(const std::string& token) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::optional<std::string>>(
        "SELECT last_activity FROM sessions WHERE token = ?", session_token_digest(token));
  }

  testing::TempVault vault_;
  authtest::TestClock clock_;
  SessionActivityBuffer buffer_;
  UserRow user_;
};

TEST_F(AuthSessions, IdleWindowAndAbsoluteCapByDuration) {
  enum class Outcome { Valid, EndedIdle, EndedCap, Refused };
  const struct {
    std::string name;
    std::optional<std::int64_t> idle_secs;
    std::chrono::milliseconds created;
    std::optional<std::chrono::milliseconds> last_activity;
    Outcome outcome;
  } cases[] = {
      {"15 min, 899 s idle, 3599 s old", std::nullopt, -3599s, -899s, Outcome::Valid},
      {"15 min, 900 s idle", std::nullopt, -1000s, -900s, Outcome::EndedIdle},
      {"15 min stored as 900, 900 s idle", 900, -1000s, -900s, Outcome::EndedIdle},
      {"15 min, at the one-hour cap", std::nullopt, -3600s, -10s, Outcome::EndedCap},
      {"15 min, no activity stored: created counts", std::nullopt, -900s, std::nullopt,
       Outcome::EndedIdle},
      {"1 hour, 2 h old, 3599 s idle", 3600, -7200s, -3599s, Outcome::Valid},
      {"1 hour, 3600 s idle", 3600, -7200s, -3600s, Outcome::EndedIdle},
      {"8 hours, 10 h old, 28799 s idle", 28800, -36000s, -28799s, Outcome::Valid},
      {"8 hours, 28800 s idle", 28800, -36000s, -28800s, Outcome::EndedIdle},
      {"until the host stops, 400 days idle", -1, -34560000s, -34560000s, Outcome::Valid},
      {"created after now (clock moved back)", std::nullopt, 5s, 5s, Outcome::Refused},
      {"activity after now (clock moved back)", std::nullopt, -100s, 2s, Outcome::Refused},
  };
  for (const auto& c : cases) {
    const std::string token = new_session_token();
    insert(token, c.idle_secs, c.created, c.last_activity);
    const std::size_t audit_before = audit_rows(pool()).size();
    const auto result = check(token, /*peek=*/true);
    EXPECT_EQ(result.has_value(), c.outcome == Outcome::Valid) << c.name;
    const bool ended = c.outcome == Outcome::EndedIdle || c.outcome == Outcome::EndedCap;
    EXPECT_EQ(row_exists(token), !ended) << c.name;
    const std::vector<AuditRow> rows = audit_rows(pool());
    ASSERT_EQ(rows.size(), audit_before + (ended ? 1 : 0)) << c.name;
    if (ended) {
      EXPECT_EQ(rows.back(),
                (AuditRow{user_.id, "lena", "access_denied", "session", std::nullopt, std::nullopt,
                          c.outcome == Outcome::EndedIdle
                              ? "remote session re-auth required: idle re-auth window"
                              : "remote session re-auth required: absolute re-auth cap"}))
          << c.name;
    }
  }
}

TEST_F(AuthSessions, HardEndIsExclusiveAndRefusalKeepsTheRow) {
  const std::string at_end = new_session_token();
  const std::string before_end = new_session_token();
  insert(at_end, 3600, -100s, -10s, clock_.text());
  insert(before_end, 3600, -100s, -10s, clock_.text(1s));
  EXPECT_FALSE(check(at_end));
  EXPECT_TRUE(row_exists(at_end));
  EXPECT_EQ(check(before_end), (SessionIdentity{user_.id, "lena", "dentist"}));
  EXPECT_FALSE(check("never-issued"));
  // Without a policy only the hard end counts.
  const std::string idle = new_session_token();
  insert(idle, std::nullopt, -5000s, -5000s);
  EXPECT_TRUE(validate(pool(), idle, std::nullopt, &buffer_, false, clock_.clock()));
  EXPECT_EQ(buffer_.pending_count(), 0u);
}

TEST_F(AuthSessions, ActivityIsRecordedAtMostOnceAMinute) {
  const std::string token = new_session_token();
  insert(token, std::nullopt, -120s, -59s);
  const std::string digest = session_token_digest(token);

  EXPECT_TRUE(check(token));
  EXPECT_FALSE(buffer_.pending_activity(digest)) << "59 s after the last activity";

  clock_.advance(1s);
  EXPECT_TRUE(check(token, /*peek=*/true));
  EXPECT_FALSE(buffer_.pending_activity(digest)) << "a peek never records";
  EXPECT_TRUE(check(token));
  EXPECT_EQ(buffer_.pending_activity(digest), clock_.now());

  // The buffered touch counts before it is flushed: 899 s after it the session is alive
  // although the stored activity is 959 s old.
  const util::UtcMillis touched = clock_.now();
  clock_.advance(899s);
  EXPECT_TRUE(check(token, true));
  clock_.advance(1s);
  EXPECT_FALSE(check(token, true));
  EXPECT_FALSE(row_exists(token));
  EXPECT_FALSE(buffer_.pending_activity(digest)) << "an ended session leaves the buffer";
  EXPECT_NE(touched, clock_.now());
}

TEST_F(AuthSessions, ATouchRecordedByAConcurrentRequestNeverEndsTheSession) {
  // Request B of the same session took its time after request A and recorded it before A
  // read the buffer: A's clock stands before the buffered touch.
  const std::string token = new_session_token();
  insert(token, std::nullopt, -1000s, -899s);
  buffer_.record_activity(session_token_digest(token), clock_.now() + 2s, true, 900);

  EXPECT_EQ(check(token), (SessionIdentity{user_.id, "lena", "dentist"}));
  EXPECT_TRUE(row_exists(token));
  clock_.advance(3s);
  EXPECT_TRUE(check(token)) << "idle is measured from B's touch, not from the stored activity";
}

TEST_F(AuthSessions, FlushWritesFourHundredSessionsPerStatement) {
  // A second pool on the vault whose statements are traced, to count what the flush runs.
  db::OpenDatabaseOptions options = vault_.open_options();
  options.trace_statements = true;
  const std::shared_ptr<db::Pool> traced = db::open_database(options);

  std::vector<std::string> tokens;
  for (int i = 0; i < 401; ++i) {
    tokens.push_back(new_session_token());
    insert(tokens.back(), 3600, -600s, -600s);
    buffer_.record_activity(session_token_digest(tokens.back()), clock_.now() - 100s, true, 3600);
  }
  testing::LogCapture trace({"keldrin_core::db::trace"});
  EXPECT_EQ(flush_session_activity(*traced, buffer_, clock_.clock()), 401u);
  EXPECT_EQ(trace.matching("WITH t(token, at) AS (VALUES").size(), 2u);
  EXPECT_EQ(buffer_.pending_count(), 0u);
  EXPECT_EQ(stored_activity(tokens.front()), clock_.text(-100s));
  EXPECT_EQ(stored_activity(tokens.back()), clock_.text(-100s));
  EXPECT_EQ(flush_session_activity(*traced, buffer_, clock_.clock()), 0u);
  EXPECT_EQ(trace.matching("WITH t(token, at) AS (VALUES").size(), 2u)
      << "an empty buffer runs no statement";
}

TEST_F(AuthSessions, FlushNeverRevivesASession) {
  const struct {
    std::string name;
    std::optional<std::int64_t> idle_secs;
    std::chrono::milliseconds created;
    std::chrono::milliseconds stored;
    std::optional<std::string> expires_at;
    bool written;
  } cases[] = {
      {"1 hour, older than the cap", 3600, -4000s, -400s, std::nullopt, true},
      {"15 min, past the cap", std::nullopt, -3600s, -400s, std::nullopt, false},
      {"900, past the cap", 900, -3700s, -400s, std::nullopt, false},
      {"15 min, inside the cap", 900, -3500s, -400s, std::nullopt, true},
      {"past expires_at", 3600, -400s, -400s, clock_.text(), false},
      {"stored activity newer than the touch", 3600, -400s, -5s, std::nullopt, false},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    tokens.push_back(new_session_token());
    insert(tokens.back(), c.idle_secs, c.created, c.stored, c.expires_at);
    buffer_.record_activity(session_token_digest(tokens.back()), clock_.now() - 10s, true, 3600);
  }
  flush_session_activity(pool(), buffer_, clock_.clock());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored_activity(tokens[i]), clock_.text(cases[i].written ? -10s : cases[i].stored))
        << cases[i].name;
  }
}

TEST_F(AuthSessions, FlushDropsLapsedEntriesAndKeepsEverythingWhenItFails) {
  buffer_.record_activity("lapsed", clock_.now() - 900s, true, 900);
  buffer_.record_activity("no-limit", clock_.now() - 90000s, false, 0);
  buffer_.record_activity("fresh", clock_.now() - 10s, true, 900);
  buffer_.record_activity("fresh", clock_.now() - 20s, true, 900);  // never moves back
  EXPECT_EQ(buffer_.pending_activity("fresh"), clock_.now() - 10s);

  testing::LogCapture log({"keldrin_core::auth::session_repository"});
  vault_.pool()->close();
  EXPECT_EQ(flush_session_activity(pool(), buffer_, clock_.clock()), 0u);
  EXPECT_EQ(buffer_.pending_count(), 2u);
  EXPECT_FALSE(buffer_.pending_activity("lapsed"));
  EXPECT_TRUE(buffer_.pending_activity("no-limit"));
  const auto warnings =
      log.matching("session activity could not be recorded; it is retried at the next flush");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("class=database"), std::string::npos) << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("pending=2"), std::string::npos) << warnings[0].message;
}

TEST_F(AuthSessions, RowOperations) {
  db::Connection connection = pool().acquire();
  EXPECT_EQ(delete_all_sessions(connection), 0);
  EXPECT_FALSE(session_age_secs(connection, "unknown", clock_.clock()));

  const std::string token = new_session_token();
  create_session(connection, {session_token_digest(token), user_.id, "lena", "dentist",
                              clock_.now() - 90'500ms, std::nullopt});
  EXPECT_EQ(session_age_secs(connection, token, clock_.clock()), 90);
  EXPECT_EQ(count_sessions(connection), 1);
  // Rows written by other writers may carry any RFC 3339 form.
  connection.execute("UPDATE sessions SET created_at = ? WHERE token = ?",
                     util::format_utc_millis(clock_.now() - 3600s).substr(0, 19) + "+01:00",
                     session_token_digest(token));
  EXPECT_EQ(session_age_secs(connection, token, clock_.clock()), 7200);

  EXPECT_EQ(session_token_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  delete_expired_sessions(connection, clock_.now() + 12h - 90'500ms);
  EXPECT_EQ(count_sessions(connection), 0) << "a row whose expires_at equals now is removed";
}

}  // namespace
}  // namespace keldrin::auth
