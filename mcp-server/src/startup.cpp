#include "startup.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "cli.hpp"
#include "identity.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_key.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/working_copy.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/service/open_vault.hpp"
#include "keldrin/core/storage/at_rest_evidence.hpp"
#include "keldrin/core/storage/at_rest_migration.hpp"
#include "keldrin/core/storage/restore_guard.hpp"
#include "keldrin/core/util/logging.hpp"

#include <spdlog/spdlog.h>
#include "protocol.hpp"
#include "server_handler.hpp"

namespace keldrin::mcp_server {
namespace {

// Decrypted copies older than this were left by a program that has ended; younger ones may
// still be open in a viewer the desktop started.
constexpr std::chrono::seconds kOpenCopyMaxAge{1800};
// Connections the server keeps to the vault, and each one's page cache.
constexpr std::uint32_t kMaxConnections = 5;
constexpr std::uint32_t kCacheMib = 64;

constexpr char kMissingDatabaseTail[] =
    " \xE2\x80\x94 this program opens an existing clinic and never creates one. Check that this "
    "is the data folder you meant. If it is, start the Keldrin desktop app first: it repairs a "
    "database left displaced by an interrupted key change, which this program deliberately does "
    "not do. Restore from a backup only if that does not bring the clinic back.";

std::optional<std::string> restore_refusal_message(const std::filesystem::path& data_folder) {
  try {
    storage::ensure_no_unfinished_restore(data_folder);
  } catch (const AppError&) {
    return std::string(storage::kUnfinishedRestoreText);
  }
  try {
    storage::check_pending_restore(data_folder);
  } catch (const AppError& error) {
    if (error.kind() == ErrorKind::IoError) {
      return storage::pending_restore_refusal_text(error.message());
    }
    return std::string(storage::kWaitingRestoreText);
  }
  return std::nullopt;
}

// The database must be there before anything is written beside it: a key made for a folder
// without a clinic would be a key for nothing.
void require_existing_database(const std::filesystem::path& db_path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(db_path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw AppError::io("The database file " + db_path.filename().string() +
                       " could not be examined, so it was not opened: this program opens an "
                       "existing clinic and never creates one, and it could not establish that "
                       "the clinic is there.");
  }
  if (!std::filesystem::exists(status)) {
    throw AppError::not_found("The database file " + db_path.filename().string() +
                              " does not exist" + kMissingDatabaseTail);
  }
}

// Keys and markers come from the database's data folder, stored documents from the store's:
// both must be one folder, or one vault's keys would meet another vault's files.
void require_one_data_folder(const std::filesystem::path& data_folder,
                             const std::filesystem::path& storage_path) {
  std::error_code first;
  std::error_code second;
  const auto database_side = std::filesystem::weakly_canonical(
      std::filesystem::absolute(data_folder.empty() ? "." : data_folder), first);
  const std::filesystem::path root = data_root_of_storage(storage_path);
  const auto storage_side = std::filesystem::weakly_canonical(
      std::filesystem::absolute(root.empty() ? "." : root), second);
  if (first || second) {
    throw AppError::io(
        "the data folders of the database and the document store could not be "
        "resolved");
  }
  if (database_side != storage_side) {
    throw AppError::validation(
        "the database and the document store belong to different data folders; pass a "
        "--storage-path inside the database's data folder");
  }
}

storage::FileKeySet load_file_key_ring(const std::filesystem::path& data_folder) {
  storage::FileKeySet keys;
  keys.current = db::file_key_file(data_folder, storage::guard_missing_file_key);
  const std::optional<std::uint32_t> marker = storage::read_at_rest_marker(data_folder);
  keys.envelope_required = marker && *marker == storage::kAtRestMigrationComplete;
  return keys;
}

int fail(const AppError& error) {
  std::cerr << "Error: " << error.diagnostic() << std::endl;
  return 1;
}

}  // namespace

int run_mcp_server(int argc, const char* const* argv) {
  std::variant<Cli, CliExit> parsed = parse_cli(argc, argv, std::cout, std::cerr);
  if (const auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  const Cli& cli = std::get<Cli>(parsed);

  const std::filesystem::path data_folder = data_folder_of_database(cli.db_path);
  try {
    import::purge_open_temp_copies(data_folder, kOpenCopyMaxAge);
  } catch (const AppError&) {
    // Left for the next start; nothing depends on it.
  }
  if (std::optional<std::string> refusal = restore_refusal_message(data_folder)) {
    std::cerr << *refusal << std::endl;
    return 1;
  }

  util::init_logging(log_filter_for_level(cli.log_level), util::LogColor::Always);
  const auto log = util::get_logger(kLogTarget);
  log->info("Starting Keldrin MCP server v{}", kProgramVersion);

  auto handler = std::make_shared<McpServerHandler>();
  try {
    require_one_data_folder(data_folder, cli.storage_path);
    require_existing_database(cli.db_path);
    const db::Key32 database_key = db::db_key_file(data_folder, storage::ensure_no_encrypted_files);
    // Before the database opens: a missing file key makes the key guard read every file of
    // the data folder, the database's own among them, and closing a descriptor of a file
    // that SQLite holds open drops SQLite's locks on it for the whole process.
    handler->file_keys = load_file_key_ring(data_folder);
    db::OpenDatabaseOptions options;
    options.file = cli.db_path;
    options.key = database_key;
    options.max_connections = kMaxConnections;
    options.cache_size_mib = kCacheMib;
    options.existing_only = true;
    handler->pool = service::open_vault_database(std::move(options));
    log->info("Database connection established");

    handler->audit_key = db::load_audit_key(data_folder);
    if (handler->audit_key) {
      // Installed for the whole process, so the core's own audit appends chain too.
      audit::install_audit_key(*handler->audit_key);
    } else if (audit::audit_chain_established(*handler->pool)) {
      // Rows written without the key would read as tampering in a chained trail.
      throw AppError::crypto(
          "the audit chain exists but secure/audit-key.bin is missing; refusing to write "
          "unchained audit rows");
    }

    try {
      storage::run_files_at_rest_check(data_folder, handler->file_keys);
    } catch (const AppError& error) {
      log->warn("file at-rest migration: {}", error.text());
    }

    service::LocalServiceOptions service_options;
    service_options.file_keys = std::make_shared<const storage::FileKeySet>(handler->file_keys);
    handler->local_service = service::LocalService::create(
        handler->pool, data_root_of_storage(cli.storage_path), std::move(service_options));
    auth::init_role_policy(*handler->pool, handler->local_service->role_policy());

    handler->permissions_path = cli.config;
    handler->storage_path = cli.storage_path;
    handler->client_id = normalize_client_id(cli.client_id);
  } catch (const AppError& error) {
    return fail(error);
  }

  const ServeOutcome outcome = serve(*handler, STDIN_FILENO, STDOUT_FILENO,
                                     [&] { log->info("MCP server running on stdio"); });
  if (outcome.end != ServeEnd::PeerClosed) {
    std::cerr << "Error: " << outcome.detail << std::endl;
    return 1;
  }
  log->info("MCP server shutting down");
  return 0;
}

}  // namespace keldrin::mcp_server
