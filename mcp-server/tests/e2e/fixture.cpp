// Test-only helper of the end-to-end tests: makes a real vault for keldrin-mcp (data folder,
// sealed keys under $KELDRIN_SEAL_DIR, a migrated encrypted database, a signed permissions
// file with the chosen gates) and reads back what the server left in it, verifying the MCP
// audit chain with the core's own verifier.
//
//   keldrin-mcp-fixture make-vault <data> <gates> [--no-audit-key]
//   keldrin-mcp-fixture sign <data> <gates>          gates: "all", "none" or k1,k2,…
//   keldrin-mcp-fixture dump <data>                  JSON of the audit rows and the chain
//   keldrin-mcp-fixture sql <data> <statement>       runs one statement (a change made
//                                                    behind the server's back)

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "keldrin/core/service/open_vault.hpp"
#include "keldrin/core/storage/at_rest_evidence.hpp"

namespace {

namespace fs = std::filesystem;
using keldrin::AppError;
using nlohmann::json;

std::shared_ptr<keldrin::db::Pool> open_vault(const fs::path& data, bool create) {
  keldrin::db::OpenDatabaseOptions options;
  options.file = keldrin::db::vault_database_path(data);
  options.key = keldrin::db::db_key_file(data, keldrin::storage::ensure_no_encrypted_files);
  options.existing_only = !create;
  return keldrin::service::open_vault_database(std::move(options));
}

void sign(const fs::path& data, const std::string& gates) {
  keldrin::mcp::McpPermissionConfig config = keldrin::mcp::default_mcp_permissions();
  std::vector<std::string> open;
  if (gates == "all") {
    for (std::string_view key : keldrin::mcp::kMcpPermissionKeys) open.emplace_back(key);
  } else if (gates != "none") {
    std::stringstream list(gates);
    for (std::string key; std::getline(list, key, ',');) open.push_back(key);
  }
  for (const std::string& key : open) config.permissions[key] = true;
  const std::optional<keldrin::db::Key32> key = keldrin::db::load_audit_key(data);
  if (!key) throw AppError::crypto("the vault has no audit key to sign with");
  keldrin::mcp::save_mcp_permissions(config, keldrin::mcp::mcp_permissions_path(data), *key);
}

json text_or_null(const keldrin::db::Statement& row, int column) {
  const auto value = row.column<std::optional<std::string>>(column);
  return value ? json(*value) : json(nullptr);
}

json dump(const fs::path& data) {
  auto pool = open_vault(data, false);
  json out = json::object();
  out["mcpRows"] = json::array();
  {
    keldrin::db::Connection connection = pool->acquire();
    keldrin::db::Statement rows = connection.prepare(
        "SELECT id, timestamp, client_id, tool_name, parameters, permission_gate, result, "
        "error_message, created_at, prev_mac, mac FROM mcp_audit_log ORDER BY rowid");
    while (rows.step()) {
      json row = json::object();
      const char* names[] = {"id",         "timestamp",      "clientId", "toolName",
                             "parameters", "permissionGate", "result",   "errorMessage",
                             "createdAt",  "prevMac",        "mac"};
      for (int i = 0; i < 11; ++i) row[names[i]] = text_or_null(rows, i);
      out["mcpRows"].push_back(std::move(row));
    }
    keldrin::db::Statement notices = connection.prepare(
        "SELECT entity_id, details, mac FROM audit_log WHERE action = 'access_denied' AND "
        "entity_type = 'system' ORDER BY rowid");
    out["integrityNotices"] = json::array();
    while (notices.step()) {
      out["integrityNotices"].push_back(json{{"entityId", text_or_null(notices, 0)},
                                             {"details", text_or_null(notices, 1)},
                                             {"mac", text_or_null(notices, 2)}});
    }
    out["patients"] = connection.query_one<std::int64_t>("SELECT COUNT(*) FROM patients");
  }
  const std::optional<keldrin::db::Key32> key = keldrin::db::load_audit_key(data);
  if (key) {
    const keldrin::audit::ChainVerification chain =
        keldrin::audit::verify_mcp_audit_chain_rows(pool->acquire(), *key);
    out["chain"] =
        json{{"intact", chain.intact},
             {"legacyRows", chain.legacy_rows},
             {"verifiedRows", chain.verified_rows},
             {"brokenReason", chain.broken_reason ? json(*chain.broken_reason) : json(nullptr)}};
  } else {
    out["chain"] = nullptr;
  }
  return out;
}

int usage() {
  std::cerr << "usage: keldrin-mcp-fixture make-vault <data> <gates> [--no-audit-key] | sign "
               "<data> <gates> | dump <data>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const fs::path data = args[1];
  try {
    if (args[0] == "make-vault" && args.size() >= 3) {
      fs::create_directories(data / "patients");
      fs::create_directories(data / "db");
      const bool audit_key = !(args.size() >= 4 && args[3] == "--no-audit-key");
      if (audit_key) keldrin::db::audit_key_file(data);
      open_vault(data, true);
      if (audit_key) sign(data, args[2]);
      return 0;
    }
    if (args[0] == "sign" && args.size() >= 3) {
      sign(data, args[2]);
      return 0;
    }
    if (args[0] == "sql" && args.size() >= 3) {
      auto pool = open_vault(data, false);
      pool->acquire().execute(args[2]);
      return 0;
    }
    if (args[0] == "dump") {
      std::cout << dump(data).dump() << std::endl;
      return 0;
    }
  } catch (const AppError& error) {
    std::cerr << "fixture: " << error.text() << std::endl;
    return 1;
  }
  return usage();
}
