#pragma once
// The host's `/api/` routes of sign-in, accounts, roles, access groups and the read-only
// lists, by area; build_router registers each area once.

namespace keldrin::server {

struct RouteTable;

// Routes that only read: they call the same-named operation on the caller's service and
// answer its result; no gate of their own, no audit row.
void register_read_only_routes(RouteTable& table);

// Sign-in, who-am-I, the caller's permissions, sign-out, the password re-check and the
// two-factor enrolment routes.
void register_sign_in_routes(RouteTable& table);

// Accounts, roles, session settings and access groups.
void register_account_routes(RouteTable& table);

}  // namespace keldrin::server
