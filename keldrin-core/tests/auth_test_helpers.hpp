#pragma once
// Shared by the auth tests: a movable clock, accounts inserted with cached password hashes
// (an Argon2 hash costs tens of milliseconds), and raw reads of the rows the module writes.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/auth/clock.hpp"
#include "keldrin/core/auth/password.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::authtest {

// A clock that stands still until the test moves it.
class TestClock {
 public:
  explicit TestClock(util::UtcMillis start = util::UtcMillis(
                         std::chrono::sys_days(std::chrono::year(2024) / std::chrono::March / 5) +
                         std::chrono::hours(10)))
      : now_(start) {}
  util::UtcMillis now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(util::UtcMillis t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::milliseconds d) { set(now() + d); }
  auth::Clock clock() const {
    return [this] { return now(); };
  }
  std::string text(std::chrono::milliseconds offset = std::chrono::milliseconds(0)) const {
    return util::format_utc_millis(now() + offset);
  }

 private:
  mutable std::mutex mutex_;
  util::UtcMillis now_;
};

inline const std::string& cached_hash(const std::string& password) {
  static std::mutex mutex;
  static std::map<std::string, std::string> hashes;
  std::lock_guard lock(mutex);
  auto it = hashes.find(password);
  if (it == hashes.end()) it = hashes.emplace(password, auth::hash_password(password)).first;
  return it->second;
}

inline auth::UserRow add_user(db::Pool& pool, const std::string& username,
                              const std::string& password, const std::string& role = "dentist") {
  db::Connection connection = pool.acquire();
  return auth::insert_user(connection, util::new_uuid_v4(), {username, password, role},
                           cached_hash(password));
}

struct AuditRow {
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> details;

  bool operator==(const AuditRow&) const = default;
};

inline std::vector<AuditRow> audit_rows(db::Pool& pool) {
  db::Connection connection = pool.acquire();
  db::Statement s = connection.prepare(
      "SELECT user_id, username, action, entity_type, entity_id, patient_id, details FROM "
      "audit_log ORDER BY rowid");
  std::vector<AuditRow> rows;
  while (s.step()) {
    rows.push_back({s.column<std::optional<std::string>>(0),
                    s.column<std::optional<std::string>>(1), s.column<std::string>(2),
                    s.column<std::string>(3), s.column<std::optional<std::string>>(4),
                    s.column<std::optional<std::string>>(5),
                    s.column<std::optional<std::string>>(6)});
  }
  return rows;
}

inline auth::UserRow reload(db::Pool& pool, const std::string& id) {
  db::Connection connection = pool.acquire();
  return auth::get_user_by_id(connection, id).value();
}

template <class T>
T scalar(db::Pool& pool, const std::string& sql) {
  db::Connection connection = pool.acquire();
  return connection.query_one<T>(sql);
}

inline void exec(db::Pool& pool, const std::string& sql) {
  db::Connection connection = pool.acquire();
  connection.execute_batch(sql);
}

}  // namespace keldrin::authtest
