#pragma once
// Who a call of the service acts for. The desktop command gate and the host's routes know the
// signed-in session; they open an ActingSessionScope around the service call, on the thread
// that makes it (the operations are synchronous, so the call runs on that thread). The local
// service reads it where its own rules depend on the acting account: an account may be given a
// role only by a session that holds every permission of that role, and an account name may be
// changed only by the account itself.
//
// A call made without a scope (a background task, a tool of the vault's own) acts for nobody:
// the operations that need an acting session refuse it rather than assume a powerful one.
//
// Thread safety: the current session is per thread; scopes nest and restore the outer one.

#include <optional>
#include <string>

namespace keldrin::service {

inline constexpr const char* kNoActingSessionMessage =
    "This change needs the signed-in session it is made for.";
inline constexpr const char* kRoleGrantRefusedMessage =
    "cannot give an account a role that holds permissions you do not hold";
inline constexpr const char* kOwnAccountOnlyMessage =
    "Only the account itself can change its user name.";

struct ActingSession {
  std::string user_id;
  std::string role_id;
};

class ActingSessionScope {
 public:
  explicit ActingSessionScope(ActingSession session);
  ~ActingSessionScope();
  ActingSessionScope(const ActingSessionScope&) = delete;
  ActingSessionScope& operator=(const ActingSessionScope&) = delete;

 private:
  std::optional<ActingSession> outer_;
};

// The session of the innermost open scope of this thread; nullptr outside every scope.
const ActingSession* current_acting_session() noexcept;

}  // namespace keldrin::service
