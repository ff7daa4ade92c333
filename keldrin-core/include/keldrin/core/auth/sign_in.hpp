#pragma once
// Sign-in: a user name, a password and an optional two-factor code become a session row
// and a bearer token. Every refusal that concerns an account is audited before the answer
// (best effort: a failed append never changes the answer).
//
// Order of the checks, chosen so that an answer never tells more than the caller proved:
//  1. the account is found (or, for an unknown name, a stand-in hash is verified so the
//     answer costs the same Argon2 work as for a real account);
//  2. the password is verified, always;
//  3. a locked account answers kAccountLockedMessage whether the password was right or
//     wrong, so a lock cannot be used to test passwords. The lock is read after the hash,
//     and counting a failure and setting the lock is one statement that counts nothing
//     while a lock lasts: of any number of concurrent attempts at most kLockoutThreshold
//     learn that their password is wrong, and a success clears only the failures it saw, never
//     a lock set while it ran;
//  4. a wrong password counts toward the lockout and answers kIncorrectPasswordMessage;
//     an unknown name counts and locks the same way (in this process's memory), so the lock
//     message does not tell which names exist;
//  5. only after the right password does a two-factor account ask for its code
//     (MfaRequired), so the question reveals neither the account nor its enrolment;
//  6. the code is checked (a wrong code counts toward the lockout; a replayed one is
//     refused without counting); a remote sign-in may then be refused by the host's
//     two-factor policy; the session row is written.
//
// Safe on any thread; runs its statements on the pool without holding a connection across
// an audit append.

#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/auth/clock.hpp"
#include "keldrin/core/records/accounts.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::auth {

inline constexpr std::string_view kMfaRequiredMessage = "Two-factor authentication code required";
inline constexpr std::string_view kIncorrectPasswordMessage = "Incorrect password";
inline constexpr std::string_view kAccountLockedMessage =
    "Account temporarily locked due to failed login attempts. Try again later.";
inline constexpr std::string_view kInvalidCodeMessage = "Invalid authentication code";
inline constexpr std::string_view kRemoteMfaRequiredMessage =
    "MFA enrollment is required for remote access. Enroll on the clinic host first.";
inline constexpr std::string_view kAccountChangedDuringSignInMessage =
    "The account changed while signing in. Sign in again.";

// Audit details of the sign-in outcomes (ids and outcome words only; the typed user name
// of an unknown account is never recorded).
inline constexpr std::string_view kUnknownUserDetails =
    "unknown username (value deliberately not recorded)";
inline constexpr std::string_view kFailedWhileLockedDetails = "failed login while locked";
inline constexpr std::string_view kFailedLoginDetails = "failed login";
inline constexpr std::string_view kNowLockedDetails = "failed login \u2014 account now locked";
inline constexpr std::string_view kAttemptWhileLockedDetails = "login attempt while locked";
inline constexpr std::string_view kInvalidTotpDetails = "invalid TOTP code";
inline constexpr std::string_view kReplayedTotpDetails = "replayed TOTP code";
inline constexpr std::string_view kRemoteMfaDeniedDetails =
    "remote login denied: the account is not MFA-enrolled and this host requires MFA for remote "
    "access";

// Hard end of a local (workstation) session.
inline constexpr std::int64_t kLocalSessionSeconds = 43'200;

struct SignInMode {
  // Local: the operator of a single or host workstation; a 12-hour session row without an
  // idle limit. Remote: a networked client signed in by the host, with the account's
  // effective session settings.
  bool remote = false;
  // Remote only: the host requires networked clients to use a second factor.
  bool host_requires_mfa = false;
  // Remote only: keep-on-close when no level of the settings sets it.
  bool default_keep_session_on_close = false;

  static SignInMode local() { return {}; }
  static SignInMode remote_client(bool host_requires_mfa, bool default_keep_session_on_close) {
    return {true, host_requires_mfa, default_keep_session_on_close};
  }
};

// Builds what sign-in needs before its first attempt: the stand-in hash that unknown names
// are verified against and the table that counts their failures. Each program that signs
// users in calls it once at start-up; authenticate_user calls it too, so that without the
// start-up call the first attempt of any kind pays for it, not the first unknown name.
// Thread-safe; later calls cost nothing.
void prepare_sign_in();

// Signs in. `username` absent: single-account access control, the oldest account. The
// name is matched without regard to ASCII case and not trimmed; the password is used
// unchanged. Throws MfaRequired kMfaRequiredMessage (repeat with a code),
// AuthenticationError with one of the messages above, CryptoError for a malformed stored
// hash, DatabaseError.
records::AuthOutcome authenticate_user(db::Pool& pool, const std::optional<std::string>& username,
                                       std::string_view password,
                                       const std::optional<std::string>& totp_code,
                                       const SignInMode& mode, const Clock& clock = system_clock());

// Confirms a password without signing in (the idle lock screen, the door of sensitive
// editors). Counted, locked and audited exactly like the password step of sign-in, so it can
// never serve to try passwords faster than sign-in allows. True for the right password of an
// account that is not locked (its failure count is cleared); false for a wrong password or an
// unknown name; AuthenticationError kAccountLockedMessage while the account is locked;
// CryptoError for a malformed stored hash; DatabaseError.
bool confirm_account_password(db::Pool& pool, const std::optional<std::string>& username,
                              std::string_view password, const Clock& clock = system_clock());

}  // namespace keldrin::auth
