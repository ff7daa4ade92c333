#pragma once
// What the host's tests set up again and again: a host context over a real vault, a signed-in
// session of a new account, and a resumable upload session created at a chosen time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/jobs/upload_session.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/server/server.hpp"
#include "service_vault.hpp"

namespace keldrin::server::testhost {

// The vault's service, pool and live role policy; metrics and budgets as a host starts them.
std::shared_ptr<HostContext> vault_context(testing::ServiceVault& vault);

struct SignedIn {
  std::string token;
  std::string user_id;
};

// A new account with `role` and a session of it opened at `opened` (a networked one with
// `idle_secs` when given).
SignedIn sign_in(db::Pool& pool, const std::string& username, const std::string& role,
                 util::UtcMillis opened = util::utc_now_millis(),
                 std::optional<std::int64_t> idle_secs = std::nullopt);

// The current wall-clock time in milliseconds since 1970.
std::uint64_t unix_now_ms();

// An upload session of ten bytes under `data_folder`, created at `created_ms`.
jobs::UploadSession upload_session_created(const std::filesystem::path& data_folder,
                                           std::uint64_t created_ms);

}  // namespace keldrin::server::testhost
