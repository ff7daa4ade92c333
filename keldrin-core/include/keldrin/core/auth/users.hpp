#pragma once
// The `users` table: accounts with their user name, Argon2 password hash, role, the
// lockout counter of sign-in and the two-factor (TOTP) state.
//
// Every change that reads before it writes runs in one BEGIN IMMEDIATE transaction; guarded
// updates compare `updated_at` (or the expected user name) inside the statement, so a
// change built on a stale view changes nothing. The lockout counter and the TOTP step are
// single conditional statements. Functions taking a Connection run on it (a pooled
// connection or one inside the caller's transaction); functions taking the Pool open their
// own. All throw AppError; database failures are DatabaseError.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/clock.hpp"

namespace keldrin::db {
class Connection;
class Pool;
class ResultRow;
}  // namespace keldrin::db

namespace keldrin::records {
struct SessionSettings;
}

namespace keldrin::auth {

// Consecutive failures that lock an account, and for how long. The lock starts the count
// again from zero, so after it ends five more failures are needed for the next one.
inline constexpr std::int64_t kLockoutThreshold = 5;
inline constexpr std::int64_t kLockoutSeconds = 900;
// Passwords are counted in Unicode scalar values, not bytes.
inline constexpr std::size_t kMinPasswordLength = 8;
// Names the system's own automatic activity writes into the audit trail; compared without
// regard to ASCII case.
inline constexpr std::array<std::string_view, 4> kReservedUsernames = {"cli", "system", "scheduler",
                                                                       "template-sync"};
inline constexpr std::string_view kAdministratorRole = "admin";

inline constexpr std::string_view kInvalidUserIdMessage = "Invalid user id";
inline constexpr std::string_view kEmptyUsernameMessage = "Username cannot be empty";
inline constexpr std::string_view kReservedUsernameMessage =
    "This username is reserved for Keldrin's own automatic activity \u2014 choose another";
inline constexpr std::string_view kPasswordTooShortMessage =
    "Password must be at least 8 characters";
inline constexpr std::string_view kUsernameExistsMessage = "Username already exists";
inline constexpr std::string_view kLastAdminDemotionMessage =
    "Cannot remove the last administrator account.";
inline constexpr std::string_view kLastAdminDeletionMessage =
    "Cannot delete the last administrator account.";
inline constexpr std::string_view kUserModifiedMessage =
    "This user account was modified by another session. Please reload and try again.";
inline constexpr std::string_view kUserNotFoundMessage = "User not found";

// The account as the store reads it.
struct UserRow {
  std::string id;
  std::string username;
  std::string password_hash;
  std::string role;
  std::string created_at;
  std::string updated_at;
  std::int64_t failed_login_attempts = 0;
  std::optional<std::string> locked_until;
  std::optional<std::string> mfa_secret;
  bool mfa_enabled = false;
  std::optional<std::int64_t> mfa_last_step;
};

// One whole `users` row, each field from the column of its name (the select list's order
// and further columns do not matter). A required column holding NULL reads as empty text,
// 0 or false; a missing column, a value of another storage class or text that is not UTF-8
// is a DatabaseError naming the column. Values are taken as stored, unchecked.
UserRow read_user_record(const db::ResultRow& row);

struct NewUser {
  std::string username;
  std::string password;
  std::string role;
};

// A row of the account list (no secrets, no lockout columns).
struct UserListRow {
  std::string id;
  std::string username;
  std::string role;
  std::string created_at;
  std::string updated_at;
  bool mfa_enabled = false;
};

// ---- Lookups ----
std::optional<UserRow> get_user_by_id(db::Connection& connection, std::string_view id);
// Matched without regard to ASCII case; the text is bound unchanged (not trimmed).
std::optional<UserRow> find_user_by_name(db::Connection& connection, std::string_view username);
// Least created_at, ties broken by least id: the account of single-account sign-in.
std::optional<UserRow> get_oldest_user(db::Connection& connection);
std::optional<std::string> get_user_role(db::Connection& connection, std::string_view id);
// Ordered by the stored user name, byte order.
std::vector<UserListRow> list_user_rows(db::Connection& connection);
std::int64_t count_users(db::Connection& connection);
bool user_is_administrator(db::Connection& connection, std::string_view id);
bool other_administrator_exists(db::Connection& connection, std::string_view id);
// False for an unknown id; CryptoError for a malformed stored hash.
bool verify_user_password(db::Connection& connection, std::string_view id,
                          std::string_view password);

// ---- Creation ----
// Checks the id (a UUID), the user name (trimmed, not empty, not reserved) and the
// password (at least kMinPasswordLength characters), then hashes the password. Runs
// before any transaction, so bad input never takes the write lock.
std::string validate_new_user(std::string_view id, const NewUser& user);
// On the caller's connection or transaction: the role must exist, the trimmed name must be
// unused in any letter case; answers the stored row.
UserRow insert_user(db::Connection& connection, std::string_view id, const NewUser& user,
                    std::string_view password_hash);
UserRow create_user_account(db::Pool& pool, std::string_view id, const NewUser& user);
// A new UUID, the row and its own session settings in one transaction.
UserRow create_user_with_session_settings(db::Pool& pool, const NewUser& user,
                                          const records::SessionSettings& settings);
// A new UUID; validation and insert on the caller's transaction, which the caller commits.
// The caller checks that no account exists and passes the role "admin".
UserRow create_first_administrator_user(db::Connection& transaction, const NewUser& user);

// ---- Changes ----
void rename_user_account(db::Pool& pool, std::string_view id, std::string_view expected_username,
                         std::string_view new_username);
// Refuses to demote the last administrator. With `end_sessions` the account's sessions
// end in the same transaction (it must sign in again with its new role).
void set_user_role(db::Pool& pool, std::string_view id, std::string_view role,
                   std::string_view expected_updated_at, bool end_sessions);
// Also lifts a lockout and ends the account's sessions.
void set_user_password(db::Pool& pool, std::string_view id, std::string_view new_password,
                       std::string_view expected_updated_at);
// Refuses to delete the last administrator; sessions and group memberships go with the
// row through the foreign keys.
void delete_user_account(db::Pool& pool, std::string_view id,
                         const std::optional<std::string>& expected_updated_at);
// No guard: the access-control switch keeps the accounts it needs. Answers rows removed.
std::int64_t delete_user_unchecked(db::Connection& connection, std::string_view id);
// After a guarded update changed no row: Conflict kUserModifiedMessage when the account
// exists, NotFound kUserNotFoundMessage when it does not (a failed query throws instead).
AppError user_conflict_or_not_found(db::Connection& connection, std::string_view id);

// ---- Sign-in counters and two-factor columns ----
enum class FailedLoginCount {
  Counted,        // one more failure, still open
  NowLocked,      // this failure was the fifth: locked for kLockoutSeconds, count back to 0
  AlreadyLocked,  // locked at this moment: nothing counted, the lock not extended
};
// Counts one failure unless the account is locked now, in one conditional statement, so that
// concurrent attempts neither lose a count nor count past a lock. An unknown id is
// DatabaseError (no row returned).
FailedLoginCount count_failed_login(db::Connection& connection, std::string_view id,
                                    const Clock& clock = system_clock());
// count_failed_login, answering the new `locked_until` when this failure locked the account.
std::optional<std::string> record_failed_login(db::Connection& connection, std::string_view id,
                                               const Clock& clock = system_clock());
// Unconditional: count 0, no lock.
void clear_failed_logins(db::Connection& connection, std::string_view id);
// What a successful sign-in clears: the `seen_failures` it read before checking the password
// (failures counted since then stay counted) and a lock that has ended. False, changing
// nothing, when the account is locked now: a lock set while the sign-in ran stays.
bool clear_seen_failed_logins(db::Connection& connection, std::string_view id,
                              std::int64_t seen_failures, const Clock& clock = system_clock());
// The account's `locked_until` as stored now; nullopt when the account does not exist.
std::optional<std::optional<std::string>> locked_until_of(db::Connection& connection,
                                                          std::string_view id);
// True while `locked_until` lies after now (text order is time order for the stored form).
bool account_is_locked(const std::optional<std::string>& locked_until,
                       const Clock& clock = system_clock());
// Stores a new secret and turns two-factor sign-in off until confirmed; whether a row changed.
bool set_mfa_secret(db::Connection& connection, std::string_view id,
                    std::string_view secret_base32);
// Turns two-factor sign-in on when a secret is stored; whether a row changed.
bool enable_mfa(db::Connection& connection, std::string_view id);
// Clears secret, flag and consumed step and ends the account's sessions, in one
// transaction. NotFound kUserNotFoundMessage for an unknown id.
void disable_mfa(db::Pool& pool, std::string_view id);
// The replay guard: true only when `step` is above the last consumed step (or none was),
// which then becomes `step`. One statement, so two racing sign-ins cannot both consume it.
bool consume_totp_step(db::Connection& connection, std::string_view id, std::uint64_t step);

// Logs once per process, when more than one account exists, that single-account sign-in
// takes only the oldest. Database failures are ignored.
void warn_extra_accounts(db::Pool& pool);

}  // namespace keldrin::auth
