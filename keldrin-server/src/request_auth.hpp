#pragma once
// The authentication layer: lets the metrics scrape with its token and sign-in through on
// their own terms, or turns the bearer token of a signed-in session into the request's
// Session and RequestScope. Runs on a worker thread (it queries the database).

#include "keldrin/server/server.hpp"

namespace keldrin::auth {
class SessionActivityBuffer;
}

namespace keldrin::server {

inline constexpr std::string_view kThrottleMessage =
    "too many login attempts from this address; please wait a moment and try again";
inline constexpr std::string_view kInvalidSessionMessage = "missing or invalid session token";

// The token of "Authorization: Bearer <token>" (the first such header): everything after
// "Bearer ", untrimmed and possibly empty; nothing for any other form, a lower-case scheme or
// a value with a byte outside printable ASCII (tab aside).
std::optional<std::string> bearer_token(const Request& request);

// Throws AppError for a refusal; on success the request carries what its handler needs.
void authenticate_request(HostContext& context, Request& request,
                          auth::SessionActivityBuffer* activity);

}  // namespace keldrin::server
