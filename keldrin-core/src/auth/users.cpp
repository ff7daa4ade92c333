#include "keldrin/core/auth/users.hpp"

#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/row_token.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "keldrin/core/auth/password.hpp"
#include "keldrin/core/auth/roles.hpp"
#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::auth {
namespace {

#define KELDRIN_USER_COLUMNS                                                           \
  "id, username, password_hash, role, created_at, updated_at, failed_login_attempts, " \
  "locked_until, "                                                                     \
  "mfa_secret, mfa_enabled, mfa_last_step"

constexpr std::string_view kGetByIdSql = "SELECT " KELDRIN_USER_COLUMNS " FROM users WHERE id = ?";
constexpr std::string_view kFindByNameSql =
    "SELECT " KELDRIN_USER_COLUMNS " FROM users WHERE LOWER(username) = LOWER(?)";
constexpr std::string_view kOldestSql =
    "SELECT " KELDRIN_USER_COLUMNS " FROM users ORDER BY created_at ASC, id ASC LIMIT 1";
constexpr std::string_view kListSql =
    "SELECT id, username, role, created_at, updated_at, mfa_enabled FROM users ORDER BY username";
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM users";
constexpr std::string_view kIsAdminSql =
    "SELECT EXISTS(SELECT 1 FROM users WHERE id = ? AND role = 'admin')";
constexpr std::string_view kOtherAdminSql =
    "SELECT EXISTS(SELECT 1 FROM users WHERE role = 'admin' AND id <> ?)";
constexpr std::string_view kNameTakenSql =
    "SELECT COUNT(*) FROM users WHERE LOWER(username) = LOWER(?)";
constexpr std::string_view kInsertSql =
    "INSERT INTO users (id, username, password_hash, role) VALUES (?, ?, ?, ?) "
    "RETURNING " KELDRIN_USER_COLUMNS;
constexpr std::string_view kRenameSql =
    "UPDATE users SET username = ?, updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " WHERE id = ? AND "
    "username = ? AND NOT EXISTS (SELECT 1 FROM users WHERE LOWER(username) = LOWER(?) AND id <> "
    "?)";
constexpr std::string_view kRenameSessionsSql =
    "UPDATE sessions SET username = ? WHERE user_id = ?";
constexpr std::string_view kSetRoleSql =
    "UPDATE users SET role = ?, updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " WHERE id = ? AND updated_at = ?";
constexpr std::string_view kSetPasswordSql =
    "UPDATE users SET password_hash = ?, failed_login_attempts = 0, locked_until = NULL, "
    "updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT " WHERE id = ? AND updated_at = ?";
constexpr std::string_view kDeleteGuardedSql = "DELETE FROM users WHERE id = ? AND updated_at = ?";
constexpr std::string_view kDeleteSql = "DELETE FROM users WHERE id = ?";
constexpr std::string_view kExistsSql = "SELECT EXISTS(SELECT 1 FROM users WHERE id = ?)";
constexpr std::string_view kRecordFailureSql =
    "UPDATE users SET failed_login_attempts = CASE WHEN failed_login_attempts + 1 >= ? THEN 0 ELSE "
    "failed_login_attempts + 1 END, locked_until = CASE WHEN failed_login_attempts + 1 >= ? THEN ? "
    "ELSE "
    "locked_until END, updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " WHERE id = ? AND (locked_until IS NULL OR "
    "locked_until <= ?) RETURNING failed_login_attempts";
constexpr std::string_view kClearFailuresSql =
    "UPDATE users SET failed_login_attempts = 0, locked_until = NULL WHERE id = ?";
constexpr std::string_view kClearSeenFailuresSql =
    "UPDATE users SET failed_login_attempts = MAX(failed_login_attempts - ?, 0), locked_until = "
    "NULL "
    "WHERE id = ? AND (locked_until IS NULL OR locked_until <= ?)";
constexpr std::string_view kLockedUntilSql = "SELECT locked_until FROM users WHERE id = ?";
constexpr std::string_view kSetMfaSecretSql =
    "UPDATE users SET mfa_secret = ?, mfa_enabled = 0, updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " "
    "WHERE id = ?";
constexpr std::string_view kEnableMfaSql =
    "UPDATE users SET mfa_enabled = 1, updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT
    " WHERE id = ? AND "
    "mfa_secret IS NOT NULL";
constexpr std::string_view kDisableMfaSql =
    "UPDATE users SET mfa_secret = NULL, mfa_enabled = 0, mfa_last_step = NULL, "
    "updated_at = " KELDRIN_SQL_NEXT_UPDATED_AT " WHERE id = ?";
constexpr std::string_view kConsumeStepSql =
    "UPDATE users SET mfa_last_step = ? WHERE id = ? AND (mfa_last_step IS NULL OR mfa_last_step < "
    "?)";

#undef KELDRIN_USER_COLUMNS

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::auth::user_repository");
}

UserRow read_row(const db::Statement& s) { return read_user_record(db::current_result_row(s)); }

template <class... A>
std::optional<UserRow> query_user(db::Connection& connection, std::string_view sql,
                                  const A&... args) {
  db::Statement statement = connection.prepare(sql);
  statement.bind_all(args...);
  if (!statement.step()) return std::nullopt;
  return read_row(statement);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The trimmed name, or the refusal.
std::string checked_username(std::string_view username) {
  const std::string_view trimmed = util::trim_white_space(username);
  if (trimmed.empty()) throw AppError::validation(std::string(kEmptyUsernameMessage));
  for (std::string_view reserved : kReservedUsernames) {
    if (ascii_iequals(trimmed, reserved))
      throw AppError::validation(std::string(kReservedUsernameMessage));
  }
  return std::string(trimmed);
}

}  // namespace

// ---- Lookups ----

UserRow read_user_record(const db::ResultRow& row) {
  UserRow user;
  user.id = row.decoded_text("id");
  user.username = row.decoded_text("username");
  user.password_hash = row.decoded_text("password_hash");
  user.role = row.decoded_text("role");
  user.created_at = row.decoded_text("created_at");
  user.updated_at = row.decoded_text("updated_at");
  user.failed_login_attempts = row.decoded_integer("failed_login_attempts");
  user.locked_until = row.optional_decoded_text("locked_until");
  user.mfa_secret = row.optional_decoded_text("mfa_secret");
  user.mfa_enabled = row.decoded_boolean("mfa_enabled");
  user.mfa_last_step = row.optional_decoded_integer("mfa_last_step");
  return user;
}

std::optional<UserRow> get_user_by_id(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::get_user_by_id",
                                [&] { return query_user(connection, kGetByIdSql, id); });
}

std::optional<UserRow> find_user_by_name(db::Connection& connection, std::string_view username) {
  return db::with_database_site("users::find_user_by_name",
                                [&] { return query_user(connection, kFindByNameSql, username); });
}

std::optional<UserRow> get_oldest_user(db::Connection& connection) {
  return db::with_database_site("users::get_oldest_user",
                                [&] { return query_user(connection, kOldestSql); });
}

std::optional<std::string> get_user_role(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::get_user_role", [&]() -> std::optional<std::string> {
    auto row = get_user_by_id(connection, id);
    if (!row) return std::nullopt;
    return std::move(row->role);
  });
}

std::vector<UserListRow> list_user_rows(db::Connection& connection) {
  return db::with_database_site("users::list_user_rows", [&] {
    db::Statement statement = connection.prepare(kListSql);
    std::vector<UserListRow> rows;
    while (statement.step()) {
      rows.push_back({statement.column<std::string>(0), statement.column<std::string>(1),
                      statement.column<std::string>(2), statement.column<std::string>(3),
                      statement.column<std::string>(4), statement.column<bool>(5)});
    }
    return rows;
  });
}

std::int64_t count_users(db::Connection& connection) {
  return db::with_database_site("users::count_users",
                                [&] { return connection.query_one<std::int64_t>(kCountSql); });
}

bool user_is_administrator(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::user_is_administrator",
                                [&] { return connection.query_one<bool>(kIsAdminSql, id); });
}

bool other_administrator_exists(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::other_administrator_exists",
                                [&] { return connection.query_one<bool>(kOtherAdminSql, id); });
}

bool verify_user_password(db::Connection& connection, std::string_view id,
                          std::string_view password) {
  return db::with_database_site("users::verify_user_password", [&] {
    const auto row = get_user_by_id(connection, id);
    if (!row) return false;
    return verify_password(password, row->password_hash);
  });
}

// ---- Creation ----

std::string validate_new_user(std::string_view id, const NewUser& user) {
  if (!util::canonical_uuid(id)) throw AppError::validation(std::string(kInvalidUserIdMessage));
  checked_username(user.username);
  if (util::count_scalar_values(user.password) < kMinPasswordLength) {
    throw AppError::validation(std::string(kPasswordTooShortMessage));
  }
  return hash_password(user.password);
}

UserRow insert_user(db::Connection& connection, std::string_view id, const NewUser& user,
                    std::string_view password_hash) {
  return db::with_database_site("users::insert_user", [&] {
    role_exists(connection, user.role);  // ValidationError "Invalid role: <id>"
    const std::string username = checked_username(user.username);
    if (connection.query_one<std::int64_t>(kNameTakenSql, username) > 0) {
      throw AppError::validation(std::string(kUsernameExistsMessage));
    }
    try {
      db::Statement statement = connection.prepare(kInsertSql);
      statement.bind_all(id, username, password_hash, user.role);
      if (!statement.step()) throw AppError::database(std::string(db::kNoRowsText));
      UserRow row = read_row(statement);
      // Run the statement to its end so the insert is complete before the row is answered.
      while (statement.step()) {
      }
      return row;
    } catch (const AppError& error) {
      // Another writer stored the same name between the check and the insert.
      if (db::is_unique_violation(error))
        throw AppError::validation(std::string(kUsernameExistsMessage));
      throw;
    }
  });
}

UserRow create_user_account(db::Pool& pool, std::string_view id, const NewUser& user) {
  return db::with_database_site("users::create_user_account", [&] {
    const std::string hash = validate_new_user(id, user);
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    UserRow row = insert_user(connection, id, user, hash);
    transaction.commit();
    return row;
  });
}

UserRow create_user_with_session_settings(db::Pool& pool, const NewUser& user,
                                          const records::SessionSettings& settings) {
  return db::with_database_site("users::create_user_with_session_settings", [&] {
    const std::string id = util::new_uuid_v4();
    const std::string hash = validate_new_user(id, user);
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    UserRow row = insert_user(connection, id, user, hash);
    store_new_account_settings(connection, id, settings);
    transaction.commit();
    return row;
  });
}

UserRow create_first_administrator_user(db::Connection& transaction, const NewUser& user) {
  return db::with_database_site("users::create_first_administrator_user", [&] {
    const std::string id = util::new_uuid_v4();
    const std::string hash = validate_new_user(id, user);
    return insert_user(transaction, id, user, hash);
  });
}

// ---- Changes ----

AppError user_conflict_or_not_found(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::user_conflict_or_not_found", [&] {
    if (connection.query_one<bool>(kExistsSql, id))
      return AppError::conflict(std::string(kUserModifiedMessage));
    return AppError::not_found(std::string(kUserNotFoundMessage));
  });
}

void rename_user_account(db::Pool& pool, std::string_view id, std::string_view expected_username,
                         std::string_view new_username) {
  db::with_database_site("users::rename_user_account", [&] {
    const std::string username = checked_username(new_username);
    db::Connection connection = pool.acquire();
    {
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      std::int64_t changed = 0;
      try {
        changed = connection.execute(kRenameSql, username, id, expected_username, username, id);
      } catch (const AppError& error) {
        if (db::is_unique_violation(error))
          throw AppError::validation(std::string(kUsernameExistsMessage));
        throw;
      }
      if (changed == 1) {
        connection.execute(kRenameSessionsSql, username, id);
        transaction.commit();
        return;
      }
      transaction.rollback();
    }
    const auto holder = find_user_by_name(connection, username);
    if (holder && holder->id != id) throw AppError::validation(std::string(kUsernameExistsMessage));
    throw user_conflict_or_not_found(connection, id);
  });
}

void set_user_role(db::Pool& pool, std::string_view id, std::string_view role,
                   std::string_view expected_updated_at, bool end_sessions) {
  db::with_database_site("users::set_user_role", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    role_exists(connection, role);  // ValidationError "Invalid role: <id>"
    if (role != kAdministratorRole && user_is_administrator(connection, id) &&
        !other_administrator_exists(connection, id)) {
      throw AppError::validation(std::string(kLastAdminDemotionMessage));
    }
    if (connection.execute(kSetRoleSql, role, id, expected_updated_at) != 1) {
      transaction.rollback();
      throw user_conflict_or_not_found(connection, id);
    }
    if (end_sessions) end_user_sessions(connection, id);
    transaction.commit();
  });
}

void set_user_password(db::Pool& pool, std::string_view id, std::string_view new_password,
                       std::string_view expected_updated_at) {
  db::with_database_site("users::set_user_password", [&] {
    if (util::count_scalar_values(new_password) < kMinPasswordLength) {
      throw AppError::validation(std::string(kPasswordTooShortMessage));
    }
    const std::string hash = hash_password(new_password);
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    if (connection.execute(kSetPasswordSql, hash, id, expected_updated_at) != 1) {
      transaction.rollback();
      throw user_conflict_or_not_found(connection, id);
    }
    end_user_sessions(connection, id);
    transaction.commit();
  });
}

void delete_user_account(db::Pool& pool, std::string_view id,
                         const std::optional<std::string>& expected_updated_at) {
  db::with_database_site("users::delete_user_account", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    if (user_is_administrator(connection, id) && !other_administrator_exists(connection, id)) {
      throw AppError::validation(std::string(kLastAdminDeletionMessage));
    }
    const std::int64_t removed =
        expected_updated_at ? connection.execute(kDeleteGuardedSql, id, *expected_updated_at)
                            : connection.execute(kDeleteSql, id);
    if (removed > 0) {
      transaction.commit();
      return;
    }
    transaction.rollback();
    if (!expected_updated_at) throw AppError::not_found(std::string(kUserNotFoundMessage));
    throw user_conflict_or_not_found(connection, id);
  });
}

std::int64_t delete_user_unchecked(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::delete_user_unchecked",
                                [&] { return connection.execute(kDeleteSql, id); });
}

// ---- Sign-in counters and two-factor columns ----

FailedLoginCount count_failed_login(db::Connection& connection, std::string_view id,
                                    const Clock& clock) {
  return db::with_database_site("users::count_failed_login", [&] {
    const util::UtcMillis now = clock();
    const std::string lock_end =
        util::format_utc_millis(now + std::chrono::seconds(kLockoutSeconds));
    // Counting and locking are one statement that also tests the lock: of any number of
    // concurrent failures exactly the fifth locks, and none counts once the lock is set.
    const std::optional<std::int64_t> count = connection.query_optional<std::int64_t>(
        kRecordFailureSql, kLockoutThreshold, kLockoutThreshold, lock_end, id,
        util::format_utc_millis(now));
    if (count) return *count == 0 ? FailedLoginCount::NowLocked : FailedLoginCount::Counted;
    if (!connection.query_one<bool>(kExistsSql, id))
      throw AppError::database(std::string(db::kNoRowsText));
    return FailedLoginCount::AlreadyLocked;
  });
}

std::optional<std::string> record_failed_login(db::Connection& connection, std::string_view id,
                                               const Clock& clock) {
  return db::with_database_site("users::record_failed_login", [&]() -> std::optional<std::string> {
    const util::UtcMillis now = clock();
    const auto at_now = [now] { return now; };
    if (count_failed_login(connection, id, at_now) != FailedLoginCount::NowLocked)
      return std::nullopt;
    return util::format_utc_millis(now + std::chrono::seconds(kLockoutSeconds));
  });
}

void clear_failed_logins(db::Connection& connection, std::string_view id) {
  db::with_database_site("users::clear_failed_logins",
                         [&] { connection.execute(kClearFailuresSql, id); });
}

bool clear_seen_failed_logins(db::Connection& connection, std::string_view id,
                              std::int64_t seen_failures, const Clock& clock) {
  return db::with_database_site("users::clear_seen_failed_logins", [&] {
    return connection.execute(kClearSeenFailuresSql, seen_failures, id,
                              util::format_utc_millis(clock())) > 0;
  });
}

std::optional<std::optional<std::string>> locked_until_of(db::Connection& connection,
                                                          std::string_view id) {
  return db::with_database_site("users::locked_until_of", [&] {
    return connection.query_optional<std::optional<std::string>>(kLockedUntilSql, id);
  });
}

bool account_is_locked(const std::optional<std::string>& locked_until, const Clock& clock) {
  return locked_until && *locked_until > util::format_utc_millis(clock());
}

bool set_mfa_secret(db::Connection& connection, std::string_view id,
                    std::string_view secret_base32) {
  return db::with_database_site("users::set_mfa_secret", [&] {
    return connection.execute(kSetMfaSecretSql, secret_base32, id) > 0;
  });
}

bool enable_mfa(db::Connection& connection, std::string_view id) {
  return db::with_database_site("users::enable_mfa",
                                [&] { return connection.execute(kEnableMfaSql, id) > 0; });
}

void disable_mfa(db::Pool& pool, std::string_view id) {
  db::with_database_site("users::disable_mfa", [&] {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    if (connection.execute(kDisableMfaSql, id) == 0)
      throw AppError::not_found(std::string(kUserNotFoundMessage));
    end_user_sessions(connection, id);
    transaction.commit();
  });
}

bool consume_totp_step(db::Connection& connection, std::string_view id, std::uint64_t step) {
  return db::with_database_site("users::consume_totp_step", [&] {
    // Steps of real clocks stay far below 2^63; a larger one could only be forged and is
    // never above a stored step that fits.
    if (step > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const auto value = static_cast<std::int64_t>(step);
    return connection.execute(kConsumeStepSql, value, id, value) == 1;
  });
}

void warn_extra_accounts(db::Pool& pool) {
  static std::atomic<bool> warned{false};
  if (warned.load()) return;
  std::int64_t count = 0;
  {
    // The failure is handled here, so the site below leaves it unconverted and the busy
    // warning, if any, names this function.
    db::DatabaseSiteScope site;
    try {
      db::Connection connection = pool.acquire();
      count = count_users(connection);
    } catch (const AppError& failure) {
      db::map_database_error(failure, "users::warn_extra_accounts");
      return;  // a start-up hint only; the next start tries again
    }
  }
  if (warned.exchange(true)) return;
  if (count > 1) {
    logger()->warn(
        "this install resolves its login without a username (single-account access control) but "
        "the users table "
        "holds more than one account; only the oldest one can sign in. The extra accounts are "
        "inactive until "
        "role-based access control is enabled. account_count={}",
        count);
  }
}

}  // namespace keldrin::auth
