#include "host_test_support.hpp"

#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::server::testhost {

std::shared_ptr<HostContext> vault_context(testing::ServiceVault& vault) {
  auto context = std::make_shared<HostContext>();
  context->service = vault.service_ptr();
  context->pool = vault.vault().pool();
  context->role_policy =
      std::shared_ptr<auth::RolePolicy>(vault.service_ptr(), &vault.service().role_policy());
  return context;
}

SignedIn sign_in(db::Pool& pool, const std::string& username, const std::string& role,
                 util::UtcMillis opened, std::optional<std::int64_t> idle_secs) {
  auto user = auth::create_user_account(pool, util::new_uuid_v4(),
                                        auth::NewUser{username, "password-of-" + username, role});
  auto token = auth::new_session_token();
  auto connection = pool.acquire();
  auth::create_session(connection, auth::NewSession{
                                       .token_digest = auth::session_token_digest(token),
                                       .user_id = user.id,
                                       .username = username,
                                       .role = role,
                                       .now = opened,
                                       .idle_secs = idle_secs,
                                   });
  return {token, user.id};
}

std::uint64_t unix_now_ms() {
  return static_cast<std::uint64_t>(util::utc_now_millis().time_since_epoch().count());
}

jobs::UploadSession upload_session_created(const std::filesystem::path& data_folder,
                                           std::uint64_t created_ms) {
  jobs::UploadSessionRequest request;
  request.user_id = "u";
  request.patient_id = "p";
  request.file_name = "scan.jpg";
  request.content_sha256 = util::sha256_hex(std::string_view("x"));
  request.declared_length = 10;
  return jobs::create_upload_session(data_folder, request, created_ms);
}

}  // namespace keldrin::server::testhost
