#include "keldrin/core/auth/sign_in.hpp"

#include <algorithm>
#include <chrono>

#include "auth/unknown_name_lockout.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/password.hpp"
#include "keldrin/core/auth/session_settings.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/auth/totp.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::auth {
namespace {

constexpr std::string_view kRecheckSql =
    "SELECT password_hash, role, mfa_enabled FROM users WHERE id = ?";

// A hash with the parameters of every new password, of a secret nobody knows: an unknown
// user name is verified against it so that its answer costs the same Argon2 work as a real
// account's and timing does not tell which names exist. Made once per process, by
// prepare_sign_in.
const std::string& stand_in_hash() {
  static const std::string hash = hash_password(util::hex_lower(util::random_bytes(32)));
  return hash;
}

void verify_against_stand_in(std::string_view password) {
  try {
    (void)verify_password(password, stand_in_hash());
  } catch (const AppError&) {
    // Only a failed random generator gets here; the answer stays "Incorrect password".
  }
}

void audit_best_effort(db::Pool& pool, std::string_view action, std::string_view entity_type,
                       const UserRow* account, std::optional<std::string_view> details) {
  audit::NewAuditEntry entry;
  entry.action = std::string(action);
  entry.entity_type = std::string(entity_type);
  if (account != nullptr) {
    entry.user_id = account->id;
    entry.username = account->username;
  }
  if (details) entry.details = std::string(*details);
  // The failure is handled here, so the site below leaves it unconverted and a busy warning
  // names this function.
  db::DatabaseSiteScope site;
  try {
    audit::log_action(pool, entry);
  } catch (const AppError& failure) {
    // log_action has logged the failure; the sign-in answer does not depend on it.
    db::map_database_error(failure, "sign_in::audit_best_effort");
  }
}

std::uint64_t unix_seconds(util::UtcMillis now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

[[noreturn]] void answer_locked_account(db::Pool& pool, const UserRow& account,
                                        bool right_password) {
  // The same answer either way: a locked account must not serve as a password oracle.
  // The audit trail (read by administrators only) keeps the difference.
  if (right_password) {
    audit_best_effort(pool, "login_locked", "session", &account, kAttemptWhileLockedDetails);
  } else {
    audit_best_effort(pool, "login_failed", "session", &account, kFailedWhileLockedDetails);
  }
  throw AppError::authentication(std::string(kAccountLockedMessage));
}

// The password phase that sign-in and a password confirmation share: the account is found,
// its password verified, a lock honoured and a failure counted and audited, in the order the
// header of sign_in.hpp explains. Answers the account whose password was right and that is
// not locked; nullopt for a wrong password or an unknown name (counted and audited); throws
// AuthenticationError kAccountLockedMessage for a lock.
std::optional<UserRow> check_account_password(db::Pool& pool,
                                              const std::optional<std::string>& username,
                                              std::string_view password, const Clock& clock) {
  std::optional<UserRow> found;
  {
    db::Connection connection = pool.acquire();
    found = username ? find_user_by_name(connection, *username) : get_oldest_user(connection);
  }
  if (!found) {
    verify_against_stand_in(password);
    // Counted and locked like an account, so the lock message does not tell which names
    // exist.
    const auto counted =
        detail::unknown_name_lockout().record_failure(username.value_or(""), clock());
    audit_best_effort(pool, "login_failed", "session", nullptr, kUnknownUserDetails);
    if (counted == detail::UnknownNameLockout::Outcome::Locked) {
      throw AppError::authentication(std::string(kAccountLockedMessage));
    }
    return std::nullopt;
  }
  const UserRow& account = *found;

  const bool password_ok = verify_password(password, account.password_hash);

  // The lock as it stands after the hash, not as it stood before: concurrent attempts may
  // have locked the account while this one was hashing.
  const util::UtcMillis after_hash = clock();
  std::optional<std::optional<std::string>> locked_until;
  {
    db::Connection connection = pool.acquire();
    locked_until = locked_until_of(connection, account.id);
  }
  if (!locked_until) return std::nullopt;
  const auto at_after_hash = [after_hash] { return after_hash; };
  const auto answer_locked = [&](bool right_password) {
    answer_locked_account(pool, account, right_password);
  };
  if (account_is_locked(*locked_until, at_after_hash)) answer_locked(password_ok);

  if (!password_ok) {
    FailedLoginCount counted = FailedLoginCount::Counted;
    {
      db::Connection connection = pool.acquire();
      counted = count_failed_login(connection, account.id, clock);
    }
    if (counted == FailedLoginCount::AlreadyLocked) answer_locked(false);
    if (counted == FailedLoginCount::NowLocked) {
      audit_best_effort(pool, "login_locked", "session", &account, kNowLockedDetails);
    } else {
      audit_best_effort(pool, "login_failed", "session", &account, kFailedLoginDetails);
    }
    return std::nullopt;
  }
  return account;
}

}  // namespace

void prepare_sign_in() {
  (void)stand_in_hash();
  (void)detail::unknown_name_lockout();
}

records::AuthOutcome authenticate_user(db::Pool& pool, const std::optional<std::string>& username,
                                       std::string_view password,
                                       const std::optional<std::string>& totp_code,
                                       const SignInMode& mode, const Clock& clock) {
  // Before anything that depends on the name, so that the first attempt of every kind pays
  // for it when start-up did not, never the first unknown name alone.
  prepare_sign_in();
  return db::with_database_site("sign_in::authenticate_user", [&] {
    const std::optional<UserRow> checked = check_account_password(pool, username, password, clock);
    if (!checked) throw AppError::authentication(std::string(kIncorrectPasswordMessage));
    const UserRow& account = *checked;
    const auto answer_locked = [&](bool right_password) {
      answer_locked_account(pool, account, right_password);
    };

    if (account.mfa_enabled) {
      if (!totp_code || util::trim_white_space(*totp_code).empty()) {
        throw AppError::mfa_required(std::string(kMfaRequiredMessage));
      }
      const TotpMatch match = account.mfa_secret ? verify_totp_code(*account.mfa_secret, *totp_code,
                                                                    unix_seconds(clock()))
                                                 : TotpMatch{};
      if (!match.matched) {
        try {
          db::Connection connection = pool.acquire();
          (void)count_failed_login(connection, account.id, clock);
        } catch (const AppError& failure) {
          // The code is refused all the same; the count is a second line of defence here.
          db::map_database_error(failure, "sign_in::authenticate_user");
        }
        audit_best_effort(pool, "mfa_failed", "session", &account, kInvalidTotpDetails);
        throw AppError::authentication(std::string(kInvalidCodeMessage));
      }
      bool consumed = false;
      {
        db::Connection connection = pool.acquire();
        consumed = consume_totp_step(connection, account.id, match.step);
      }
      if (!consumed) {
        audit_best_effort(pool, "mfa_failed", "session", &account, kReplayedTotpDetails);
        throw AppError::authentication(std::string(kInvalidCodeMessage));
      }
    }

    if (mode.remote && mode.host_requires_mfa && !account.mfa_enabled) {
      audit_best_effort(pool, "access_denied", "system", &account, kRemoteMfaDeniedDetails);
      throw AppError::authentication(std::string(kRemoteMfaRequiredMessage));
    }

    // Clears only the failures this attempt saw before its hash; a lock set since then
    // holds, and the right password does not sign in through it.
    bool cleared = false;
    {
      db::Connection connection = pool.acquire();
      cleared =
          clear_seen_failed_logins(connection, account.id, account.failed_login_attempts, clock);
    }
    if (!cleared) answer_locked(true);

    records::AuthOutcome outcome;
    outcome.session = records::Session{account.id, account.username, account.role};
    outcome.token = new_session_token();
    NewSession session{session_token_digest(outcome.token),
                       account.id,
                       account.username,
                       account.role,
                       clock(),
                       std::nullopt};
    if (!mode.remote) {
      db::Connection connection = pool.acquire();
      create_session(connection, session);
      outcome.keep_session_on_close = false;
    } else {
      db::Connection connection = pool.acquire();
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      // A password reset, role change or two-factor change that committed while this
      // sign-in ran must not leave a session made with the old values.
      db::Statement recheck = connection.prepare(kRecheckSql);
      recheck.bind_all(account.id);
      if (!recheck.step() || recheck.column<std::string>(0) != account.password_hash ||
          recheck.column<std::string>(1) != account.role ||
          recheck.column<bool>(2) != account.mfa_enabled) {
        throw AppError::authentication(std::string(kAccountChangedDuringSignInMessage));
      }
      const auto effective = effective_session_settings_of_user(connection, account.id,
                                                                mode.default_keep_session_on_close);
      if (!effective) throw AppError::authentication(std::string(kIncorrectPasswordMessage));
      session.idle_secs = duration_seconds(effective->duration);
      create_session(connection, session);
      transaction.commit();
      outcome.keep_session_on_close = effective->keep_session_on_close;
    }

    try {
      db::Connection connection = pool.acquire();
      delete_expired_sessions(connection, clock());
    } catch (const AppError& failure) {
      // Expired rows are refused by validate anyway; the next sign-in removes them.
      db::map_database_error(failure, "sign_in::authenticate_user");
    }
    audit_best_effort(pool, "login", "session", &account, std::nullopt);
    return outcome;
  });
}

bool confirm_account_password(db::Pool& pool, const std::optional<std::string>& username,
                              std::string_view password, const Clock& clock) {
  prepare_sign_in();
  return db::with_database_site("sign_in::confirm_account_password", [&] {
    const std::optional<UserRow> checked = check_account_password(pool, username, password, clock);
    if (!checked) return false;
    // A right password ends a run of failures as a sign-in does; a lock set while this
    // confirmation ran holds.
    bool cleared = false;
    {
      db::Connection connection = pool.acquire();
      cleared =
          clear_seen_failed_logins(connection, checked->id, checked->failed_login_attempts, clock);
    }
    if (!cleared) answer_locked_account(pool, *checked, true);
    return true;
  });
}

}  // namespace keldrin::auth
