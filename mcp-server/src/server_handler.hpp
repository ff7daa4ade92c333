#pragma once
// The state every request of keldrin-mcp shares: fixed at start-up, then only read, so the
// concurrent requests share it without a lock. The pool and the role policy do their own
// locking.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}
namespace keldrin::auth {
class RolePolicy;
}

namespace keldrin::mcp_server {

struct McpServerHandler {
  std::filesystem::path permissions_path;
  std::filesystem::path storage_path;
  // Canonical UUID text of the user driving the assistant; absent when none was recognised.
  std::optional<std::string> client_id;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<auth::RolePolicy> role_policy;
  storage::FileKeySet file_keys;
  std::optional<db::Key32> audit_key;
};

}  // namespace keldrin::mcp_server
