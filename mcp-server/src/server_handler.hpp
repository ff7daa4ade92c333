#pragma once
// The state every request of keldrin-mcp shares: fixed at start-up, then only read, so the
// concurrent requests share it without a lock. The pool and the role policy do their own
// locking.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}
namespace keldrin::service {
class LocalService;
}

namespace keldrin::mcp_server {

struct McpServerHandler {
  std::filesystem::path permissions_path;
  std::filesystem::path storage_path;
  // Canonical UUID text of the user driving the assistant; absent when none was recognised.
  std::optional<std::string> client_id;
  std::shared_ptr<db::Pool> pool;
  // The vault's operations that carry more than a statement (patient folders, deletions
  // with their files); its role policy is loaded once at start.
  std::shared_ptr<service::LocalService> local_service;
  storage::FileKeySet file_keys;
  std::optional<db::Key32> audit_key;
  // Shows a decrypted copy in the desktop's default application; the system's launcher when
  // empty. Replaced in tests, so that none of them starts a program.
  std::function<void(const std::filesystem::path&)> launch_document;
};

}  // namespace keldrin::mcp_server
