#pragma once
// Opening the vault database: the one way both programs obtain their connection pool.
//
// Before the pool is handed out the file on disk is made a SQLCipher database under the key
// (an interrupted conversion is finished or undone, a plaintext database is converted in
// place), the key is proven, a database written by a newer program is refused, vetted stale
// migration checksums are repaired, the migrations run, and the caller's upkeep steps run in
// order. The engine knows no domain table: the vault's steps (patient name keys, the
// tag-count recount marker) come from service::open_vault_database, which both programs
// call. Blocking: call it once at start, before anything else touches the database, on a
// thread that may block.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/db/pool.hpp"

namespace keldrin::db {

// One upkeep step of a domain module on the migrated database, run before the pool is handed
// out; `database` is the database file. A step that throws fails the open; a step that may
// fail without harm catches and logs its own failure.
using OpenStep =
    std::function<void(const std::shared_ptr<Pool>& pool, const std::filesystem::path& database)>;

struct OpenDatabaseOptions {
  // The database file (db/keldrin.db of the data folder), as a path.
  std::filesystem::path file;
  // With a key the database is SQLCipher under that key; without one it is plain SQLite and
  // the at-rest steps and the key check are skipped.
  std::optional<Key32> key;
  std::uint32_t max_connections = 5;
  std::uint32_t cache_size_mib = kDefaultCacheSizeMib;
  // A missing file is NotFound and nothing is created (the MCP server never makes a clinic).
  bool existing_only = false;
  bool trace_statements = false;
  // How long an open waits for another process's conversion to encrypted before it gives up
  // with IoError: longer than the conversion of a large vault takes.
  std::chrono::milliseconds conversion_wait{30'000};
  // Run in this order once the migrations ran.
  std::vector<OpenStep> after_migrations;
};

std::shared_ptr<Pool> open_database(const OpenDatabaseOptions& options);

// Checksums that an earlier build recorded for scripts later edited without changing their
// schema effect; the opener replaces exactly these values by the compiled checksum.
struct StaleChecksum {
  std::int64_t version;
  std::string_view checksum_hex;  // 96 lowercase hex digits
};
inline constexpr std::array<StaleChecksum, 5> RECONCILABLE_STALE_CHECKSUMS{{
    {6,
     "a486c31ae3b3bab0eb89f038465776a8f2ed2303f2ac9bdc928ae4d2ceddd9ccfc1118cd045ccbbd4a8522f519d2e"
     "123"},
    {6,
     "3e5bea4c253ab18e03cdc15a16952ac0000ec9a59476964a9c7cd5d6d6a4e10e001ee9796bc0261b9b79511249670"
     "31a"},
    {26,
     "89f06751decafbe616e0e05fe91cf46278d357aa05e0b14c76ea83a0bb96f4f5c09c4e1ce732d034624878f45879b"
     "66b"},
    {37,
     "9cebfd4b41bbee0f731a4c08af1a43cc785a08fc935966abc20ddea33eb448c11b047655c790a5a5fe422b3cd87e1"
     "8ee"},
    {52,
     "dcc9281088b142dba104368fdb3491a648e77ecaff3cb73aa0015f4d7956d9c56a15db02647aca028a2b27e30908b"
     "7e9"},
}};

// Replaces vetted stale checksums in `_schema_migrations` and refuses any other mismatch with
// ValidationError. Does nothing when the table does not exist.
void reconcile_migration_checksums(Pool& pool);

}  // namespace keldrin::db
