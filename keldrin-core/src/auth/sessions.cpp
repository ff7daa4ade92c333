#include "keldrin/core/auth/sessions.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/random.hpp"
#include "rfc3339.hpp"

namespace keldrin::auth {
namespace {

using detail::UtcMicros;

constexpr std::size_t kTokenBytes = 32;

constexpr std::string_view kInsertLocalSql =
    "INSERT INTO sessions (token, user_id, username, role, created_at, expires_at, last_activity) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertRemoteSql =
    "INSERT INTO sessions (token, user_id, username, role, created_at, expires_at, last_activity, "
    "idle_secs) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteExpiredSql = "DELETE FROM sessions WHERE expires_at <= ?";
constexpr std::string_view kSelectForValidateSql =
    "SELECT user_id, username, role, expires_at, created_at, last_activity, idle_secs FROM "
    "sessions WHERE token = ?";
constexpr std::string_view kDeleteByTokenSql = "DELETE FROM sessions WHERE token = ?";
constexpr std::string_view kEndUserSessionsSql = "DELETE FROM sessions WHERE user_id = ?";
constexpr std::string_view kDeleteAllSql = "DELETE FROM sessions";
constexpr std::string_view kSelectCreatedSql = "SELECT created_at FROM sessions WHERE token = ?";
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM sessions";

// The flush statement, built around one "(?, ?)" per entry. The guards keep it from
// reviving a session: expired rows, fifteen-minute rows past the cap (every duration but
// 900 s is listed) and newer stored activity are not touched.
constexpr std::string_view kFlushHead = "WITH t(token, at) AS (VALUES ";
constexpr std::string_view kFlushTail =
    ") UPDATE sessions SET last_activity = (SELECT at FROM t WHERE t.token = sessions.token) "
    "WHERE token IN (SELECT token FROM t) AND expires_at > ? AND (created_at > ? OR idle_secs IN "
    "(3600, 14400, 28800, -1)) AND (last_activity IS NULL OR last_activity < "
    "(SELECT at FROM t WHERE t.token = sessions.token))";
// The flush's cap cut-off: the fifteen-minute sessions' absolute cap.
constexpr std::chrono::seconds kFlushCapCutoff{3600};

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::auth::session_repository");
}

std::int64_t whole_seconds_between(UtcMicros from, UtcMicros to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

UtcMicros micros(util::UtcMillis t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

struct Windows {
  std::optional<std::int64_t> idle_window;  // absent: no idle limit
  bool cap_applies = false;
};

Windows classify(const std::optional<std::int64_t>& idle_secs, const SessionPolicy& policy) {
  if (idle_secs == kNoIdleLimit) return {std::nullopt, false};
  if (idle_secs == 3600 || idle_secs == 14400 || idle_secs == 28800) return {*idle_secs, false};
  return {policy.idle_window_secs, true};
}

void end_session(db::Pool& pool, std::string_view token, std::string_view digest,
                 const SessionIdentity& who, std::string_view reason,
                 SessionActivityBuffer* buffer) {
  audit::NewAuditEntry entry;
  entry.action = "access_denied";
  entry.entity_type = "session";
  entry.user_id = who.user_id;
  entry.username = who.username;
  entry.details = std::string(kReAuthDetailsPrefix) + std::string(reason);
  // Both failures are handled here, so the sites below leave them unconverted and a busy
  // warning names this function.
  db::DatabaseSiteScope site;
  try {
    audit::log_action(pool, entry);
  } catch (const AppError& failure) {
    // log_action has logged it; the request is refused all the same.
    db::map_database_error(failure, "sessions::end_session");
  }
  try {
    db::Connection connection = pool.acquire();
    delete_session_by_token(connection, token);
  } catch (const AppError& failure) {
    const AppError error = db::map_database_error(failure, "sessions::end_session");
    logger()->warn("ended session could not be deleted class={}", app_error_kind(error));
  }
  if (buffer != nullptr) buffer->forget_activity(digest);
  logger()->info("session ended reason=\"{}\"", reason);
}

}  // namespace

std::string new_session_token() { return util::hex_lower(util::random_bytes(kTokenBytes)); }

std::string session_token_digest(std::string_view token) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return util::hex_lower(digest);
}

void create_session(db::Connection& connection, const NewSession& session) {
  db::with_database_site("sessions::create_session", [&] {
    const std::string now = util::format_utc_millis(session.now);
    const std::string expires =
        session.idle_secs == kNoIdleLimit
            ? std::string(kNoHardEnd)
            : util::format_utc_millis(session.now + std::chrono::seconds(kSessionHardEndSeconds));
    if (session.idle_secs) {
      connection.execute(kInsertRemoteSql, session.token_digest, session.user_id, session.username,
                         session.role, now, expires, now, *session.idle_secs);
    } else {
      connection.execute(kInsertLocalSql, session.token_digest, session.user_id, session.username,
                         session.role, now, expires, now);
    }
  });
}

void delete_expired_sessions(db::Connection& connection, util::UtcMillis now) {
  db::with_database_site("sessions::delete_expired_sessions", [&] {
    connection.execute(kDeleteExpiredSql, util::format_utc_millis(now));
  });
}

void delete_session_by_token(db::Connection& connection, std::string_view token) {
  db::with_database_site("sessions::delete_session_by_token", [&] {
    connection.execute(kDeleteByTokenSql, session_token_digest(token));
  });
}

std::int64_t end_user_sessions(db::Connection& connection, std::string_view user_id) {
  return db::with_database_site("sessions::end_user_sessions",
                                [&] { return connection.execute(kEndUserSessionsSql, user_id); });
}

std::int64_t delete_all_sessions(db::Connection& connection) {
  return db::with_database_site("sessions::delete_all_sessions",
                                [&] { return connection.execute(kDeleteAllSql); });
}

std::optional<std::int64_t> session_age_secs(db::Connection& connection, std::string_view token,
                                             const Clock& clock) {
  return db::with_database_site("sessions::session_age_secs", [&]() -> std::optional<std::int64_t> {
    const auto created_text =
        connection.query_optional<std::string>(kSelectCreatedSql, session_token_digest(token));
    if (!created_text) return std::nullopt;
    const auto created = detail::parse_rfc3339(*created_text);
    if (!created) return std::nullopt;
    return whole_seconds_between(*created, micros(clock()));
  });
}

std::int64_t count_sessions(db::Connection& connection) {
  return db::with_database_site("sessions::count_sessions",
                                [&] { return connection.query_one<std::int64_t>(kCountSql); });
}

// ---- Activity buffer ----

void SessionActivityBuffer::record_activity(std::string_view digest, util::UtcMillis at,
                                            bool has_idle_window, std::int64_t idle_window_secs) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) {
    entries_.emplace(std::string(digest), Entry{at, has_idle_window, idle_window_secs});
  } else if (it->second.at < at) {
    it->second = Entry{at, has_idle_window, idle_window_secs};
  }
}

std::optional<util::UtcMillis> SessionActivityBuffer::pending_activity(
    std::string_view digest) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  return it->second.at;
}

void SessionActivityBuffer::forget_activity(std::string_view digest) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it != entries_.end()) entries_.erase(it);
}

void SessionActivityBuffer::evict_lapsed(util::UtcMillis now) {
  std::lock_guard lock(mutex_);
  evict_lapsed_locked(now);
}

void SessionActivityBuffer::evict_lapsed_locked(util::UtcMillis now) {
  std::erase_if(entries_, [now](const auto& item) {
    const Entry& entry = item.second;
    return entry.has_idle_window &&
           std::chrono::duration_cast<std::chrono::seconds>(now - entry.at).count() >=
               entry.idle_window_secs;
  });
}

std::size_t SessionActivityBuffer::pending_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- validate ----

std::optional<SessionIdentity> validate(db::Pool& pool, std::string_view token,
                                        const std::optional<SessionPolicy>& policy,
                                        SessionActivityBuffer* buffer, bool peek,
                                        const Clock& clock) {
  return db::with_database_site("sessions::validate", [&]() -> std::optional<SessionIdentity> {
    const std::string digest = session_token_digest(token);
    // Read the buffer before the row as well as after it: a flush that writes this session's
    // touch and drops it from the buffer between the two reads would otherwise leave only
    // the older stored value in view.
    const std::optional<util::UtcMillis> pending_before =
        buffer != nullptr ? buffer->pending_activity(digest) : std::nullopt;

    SessionIdentity who;
    std::string expires_text, created_text;
    std::optional<std::string> last_activity_text;
    std::optional<std::int64_t> idle_secs;
    {
      db::Connection connection = pool.acquire();
      db::Statement statement = connection.prepare(kSelectForValidateSql);
      statement.bind_all(digest);
      if (!statement.step()) {
        if (buffer != nullptr) buffer->forget_activity(digest);
        return std::nullopt;
      }
      who.user_id = statement.column<std::string>(0);
      who.username = statement.column<std::string>(1);
      who.role = statement.column<std::string>(2);
      expires_text = statement.column<std::string>(3);
      created_text = statement.column<std::string>(4);
      last_activity_text = statement.column<std::optional<std::string>>(5);
      idle_secs = statement.column<std::optional<std::int64_t>>(6);
    }

    const UtcMicros now = micros(clock());
    const auto expires = detail::parse_rfc3339(expires_text);
    if (!expires || now >= *expires) {
      if (buffer != nullptr) buffer->forget_activity(digest);
      return std::nullopt;
    }
    if (!policy) return who;

    const Windows windows = classify(idle_secs, *policy);
    const auto created = detail::parse_rfc3339(created_text);
    if (!created) {
      if (buffer != nullptr) buffer->forget_activity(digest);
      return std::nullopt;
    }
    std::optional<UtcMicros> stored =
        last_activity_text ? detail::parse_rfc3339(*last_activity_text) : std::nullopt;
    if (!stored) stored = created;
    // The clock stands before a durable time of the row: it moved back. Refuse without
    // ending; the session becomes usable again once the clock passes that time.
    if (now < *created || now < *stored) return std::nullopt;

    UtcMicros effective = *stored;
    std::optional<util::UtcMillis> pending =
        buffer != nullptr ? buffer->pending_activity(digest) : std::nullopt;
    if (pending_before && (!pending || *pending < *pending_before)) pending = pending_before;
    // A touch later than this call's own reading was recorded by a concurrent request of
    // the same session: proof of activity, counted as now.
    if (pending) effective = std::max(effective, std::min(micros(*pending), now));

    if (windows.cap_applies && whole_seconds_between(*created, now) >= policy->absolute_cap_secs) {
      end_session(pool, token, digest, who, kAbsoluteReAuthReason, buffer);
      return std::nullopt;
    }
    const std::int64_t idle = whole_seconds_between(effective, now);
    if (windows.idle_window && idle >= *windows.idle_window) {
      end_session(pool, token, digest, who, kIdleReAuthReason, buffer);
      return std::nullopt;
    }
    if (buffer != nullptr && !peek && idle > kActivityTouchSeconds) {
      buffer->record_activity(digest, std::chrono::floor<std::chrono::milliseconds>(now),
                              windows.idle_window.has_value(), windows.idle_window.value_or(0));
    }
    return who;
  });
}

// ---- flush ----

std::uint64_t flush_session_activity(db::Pool& pool, SessionActivityBuffer& buffer,
                                     const Clock& clock) {
  util::UtcMillis now{};
  std::vector<std::pair<std::string, util::UtcMillis>> pending;
  {
    std::lock_guard lock(buffer.mutex_);
    now = clock();
    buffer.evict_lapsed_locked(now);
    pending.reserve(buffer.entries_.size());
    for (const auto& [digest, entry] : buffer.entries_) pending.emplace_back(digest, entry.at);
  }
  if (pending.empty()) return 0;

  const std::string now_text = util::format_utc_millis(now);
  const std::string cutoff_text = util::format_utc_millis(now - kFlushCapCutoff);
  std::uint64_t total = 0;
  try {
    db::Connection connection = pool.acquire();
    for (std::size_t start = 0; start < pending.size(); start += kActivityFlushChunk) {
      const std::size_t count = std::min(kActivityFlushChunk, pending.size() - start);
      std::string sql(kFlushHead);
      for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "(?, ?)" : ", (?, ?)";
      sql += kFlushTail;
      db::Statement statement = connection.prepare(sql);
      int index = 0;
      for (std::size_t i = start; i < start + count; ++i) {
        statement.bind(++index, pending[i].first);
        statement.bind(++index, util::format_utc_millis(pending[i].second));
      }
      statement.bind(++index, now_text);
      statement.bind(++index, cutoff_text);
      total += static_cast<std::uint64_t>(statement.execute());

      std::lock_guard lock(buffer.mutex_);
      for (std::size_t i = start; i < start + count; ++i) {
        auto it = buffer.entries_.find(pending[i].first);
        // A request recorded during the write keeps its entry for the next flush.
        if (it != buffer.entries_.end() && !(pending[i].second < it->second.at))
          buffer.entries_.erase(it);
      }
    }
  } catch (const AppError& failure) {
    const AppError error = db::map_database_error(failure, "sessions::flush_session_activity");
    logger()->warn(
        "session activity could not be recorded; it is retried at the next flush class={} "
        "pending={}",
        app_error_kind(error), buffer.pending_count());
  }
  return total;
}

}  // namespace keldrin::auth
