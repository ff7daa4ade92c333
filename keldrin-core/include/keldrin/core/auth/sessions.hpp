#pragma once
// The `sessions` table: one row per signed-in session, keyed by the SHA-256 digest of its
// bearer token (the token itself is never stored), with its creation, hard end, last
// activity and, for networked sessions, the idle limit it was opened under. Also the host's
// in-memory activity buffer and the batched writer that carries it into the table.
//
// All times written here are "YYYY-MM-DDTHH:MM:SS.mmmZ" UTC text, the shape of the column
// defaults, so statements compare them as text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/auth/clock.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::auth {

// Every session ends this long after sign-in at the latest, except "until the host stops".
inline constexpr std::int64_t kSessionHardEndSeconds = 43'200;
// `expires_at` of a session without a hard end; compares greater than every real time.
inline constexpr std::string_view kNoHardEnd = "9999-12-31T23:59:59.999Z";
// `idle_secs` of "until the host stops": no idle window, no cap, no hard end.
inline constexpr std::int64_t kNoIdleLimit = -1;
// Activity is recorded when more than this many whole seconds passed since the last one,
// so a session is touched at most once a minute however many requests it sends.
inline constexpr std::int64_t kActivityTouchSeconds = 59;
// Sessions per flush statement: two bound values each plus two, 802 at most, below
// SQLite's historical limit of 999 variables.
inline constexpr std::size_t kActivityFlushChunk = 400;

inline constexpr std::string_view kIdleReAuthReason = "idle re-auth window";
inline constexpr std::string_view kAbsoluteReAuthReason = "absolute re-auth cap";
// Details of the audit entry written when validate ends a session; the reason follows.
inline constexpr std::string_view kReAuthDetailsPrefix = "remote session re-auth required: ";

// A new bearer token: 32 bytes from the operating system's generator as 64 lower-case
// hexadecimal characters. Throws CryptoError when the generator fails.
std::string new_session_token();

// Lower-case hexadecimal SHA-256 of the token's bytes as presented: the `token` column.
std::string session_token_digest(std::string_view token);

struct NewSession {
  std::string token_digest;
  std::string user_id;
  std::string username;
  std::string role;
  util::UtcMillis now{};  // `created_at` and `last_activity`
  // Set: the networked (remote) form with this effective duration in seconds (900, 3600,
  // 14400, 28800 or -1). Unset: the local form, `idle_secs` NULL.
  std::optional<std::int64_t> idle_secs;
};

// Inserts the row; `expires_at` is now + 12 h, or kNoHardEnd for idle_secs -1.
// Throws DatabaseError.
void create_session(db::Connection& connection, const NewSession& session);

// Removes rows whose `expires_at` is at or before `now`.
void delete_expired_sessions(db::Connection& connection, util::UtcMillis now);

void delete_session_by_token(db::Connection& connection, std::string_view token);
// Answers the number of rows removed.
std::int64_t end_user_sessions(db::Connection& connection, std::string_view user_id);
std::int64_t delete_all_sessions(db::Connection& connection);
// Whole seconds since the session's `created_at` (rounded toward zero); nothing for an
// unknown token or an unreadable `created_at`.
std::optional<std::int64_t> session_age_secs(db::Connection& connection, std::string_view token,
                                             const Clock& clock = system_clock());
// Every row, expired ones included (the gauge kd_sessions_rows).
std::int64_t count_sessions(db::Connection& connection);

// The windows the host applies to networked sessions whose own duration is fifteen
// minutes (or unknown); longer durations bring their own idle window and no cap.
struct SessionPolicy {
  std::int64_t absolute_cap_secs = 3600;
  std::int64_t idle_window_secs = 900;
};

// The host's record of session activity not yet written to the table, shared by request
// authentication and the activity writer. Thread-safe: one lock guards the map and is held
// only for map work, never across a database statement.
class SessionActivityBuffer {
 public:
  struct Entry {
    util::UtcMillis at{};
    bool has_idle_window = true;  // false only for sessions without an idle limit
    std::int64_t idle_window_secs = 0;
  };

  // Inserts the entry, or replaces it when the stored `at` is earlier: `at` never moves
  // backwards.
  void record_activity(std::string_view digest, util::UtcMillis at, bool has_idle_window,
                       std::int64_t idle_window_secs);
  std::optional<util::UtcMillis> pending_activity(std::string_view digest) const;
  void forget_activity(std::string_view digest);
  // Drops entries with an idle window whose age in whole seconds is at least the window.
  void evict_lapsed(util::UtcMillis now);
  std::size_t pending_count() const;

 private:
  friend std::uint64_t flush_session_activity(db::Pool& pool, SessionActivityBuffer& buffer,
                                              const Clock& clock);
  void evict_lapsed_locked(util::UtcMillis now);
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The signed-in account of a valid session, as the row holds it.
struct SessionIdentity {
  std::string user_id;
  std::string username;
  std::string role;

  bool operator==(const SessionIdentity&) const = default;
};

// Checks a bearer token. Absent when no row has its digest, the row is past `expires_at`,
// a time in the row does not read, or the clock stands before the row's `created_at` or
// stored `last_activity` (it moved back; the row stays). With a policy, a session past its
// absolute cap or idle window is ended: an "access_denied" audit entry of entity type
// "session" with kReAuthDetailsPrefix + the reason, then the row is deleted (both best
// effort), and the answer is absent. A buffered touch counts as activity before it is
// flushed; one that lies after this call's clock reading (a concurrent request of the same
// session recorded it) counts as activity now, so it can neither refuse nor end the
// session. Unless `peek`, activity more than kActivityTouchSeconds after the last one is
// recorded in the buffer. Throws DatabaseError when the row cannot be read.
std::optional<SessionIdentity> validate(db::Pool& pool, std::string_view token,
                                        const std::optional<SessionPolicy>& policy,
                                        SessionActivityBuffer* buffer, bool peek,
                                        const Clock& clock = system_clock());

// Writes the buffered activity into `last_activity`, kActivityFlushChunk sessions per
// statement. Entries past their idle window are dropped first. The statement never
// revives a session: rows past `expires_at`, fifteen-minute rows past the one-hour cap and
// newer stored activity are left alone. A written entry leaves the buffer unless a newer
// touch arrived during the write. A failed statement logs a warning, keeps its entries and
// the remaining ones for the next flush, and ends this flush. Answers the rows updated.
std::uint64_t flush_session_activity(db::Pool& pool, SessionActivityBuffer& buffer,
                                     const Clock& clock = system_clock());

}  // namespace keldrin::auth
