#pragma once
// The host's `/api/` routes of sign-in, accounts, roles, access groups and host status, by
// area; each function adds its routes to the router in the given group and hands them the
// host state.

#include <memory>

#include "keldrin/server/server.hpp"

namespace keldrin::server {

// Routes that only read: they call the same-named operation on the caller's service and
// answer its result; no gate of their own, no audit row.
void register_read_only_routes(Router& router, const std::shared_ptr<const RouteGroup>& group,
                               const std::shared_ptr<HostContext>& host);

}  // namespace keldrin::server
